"""Run by make test-pip in an environment made with plain `pip install .`:
the installed package imports, registers its targets and solves."""
import jax
import numpy as np

jax.config.update("jax_enable_x64", True)
import korvane as kv  # noqa: E402

assert "site-packages" in kv.__file__, kv.__file__
Ai, Aj, Ax = np.array([0, 0, 1], np.int32), np.array([0, 1, 1], np.int32), np.array([4.0, 1.0, 3.0])
b = np.array([1.0, 2.0])
x = jax.jit(kv.cho_solve)(Ai, Aj, Ax, b)
np.testing.assert_allclose(x, np.linalg.solve([[4.0, 1.0], [1.0, 3.0]], b))
np.testing.assert_allclose(kv.cho_logdet(Ai, Aj, Ax, n=2), np.log(11.0))
G = (np.array([0, 1, 1], np.int32), np.array([1, 0, 1], np.int32), np.array([2.0, 3.0, 1.0]))
np.testing.assert_allclose(kv.lu_solve(*G, b), np.linalg.solve([[0.0, 2.0], [3.0, 1.0]], b))
print("installed korvane works:", kv.__file__)
