"""Run by test_scaling.py in a process with 2 host devices: sharded jit and
shard_map over every public function, against the same calls unsharded."""
import os
import sys

os.environ["XLA_FLAGS"] = os.environ.get("XLA_FLAGS", "") + " --xla_force_host_platform_device_count=2"
import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
from jax.experimental import sparse as jsparse  # noqa: E402
from jax.sharding import NamedSharding, PartitionSpec as P  # noqa: E402

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, os.path.dirname(__file__))
import korvane as kv  # noqa: E402
from conftest import coo, random_general, random_spd  # noqa: E402

assert jax.device_count() == 2
N, B = 9, 4
S = random_spd(N, density=0.4, seed=1)
G = random_general(N, density=0.4, seed=2)
Si, Sj, Sx = coo(np.triu(S))
Gi, Gj, Gx = coo(G)
rng = np.random.default_rng(3)
SX = np.stack([Sx * (1 + 0.1 * k) for k in range(B)])
GX = np.stack([Gx * (1 + 0.1 * k) for k in range(B)])
BS = rng.normal(size=(B, N))
C = 0.1 * rng.normal(size=(N, 2))
FG = kv.lu_factor(Gi, Gj, Gx, n=N, solver="umfpack")

# name -> (function of one batch element, batched arguments)
CALLS = {
    "cho_solve": (lambda x, b: kv.cho_solve(Si, Sj, x, b), (SX, BS)),
    "cho_solve, b alone": (lambda b: kv.cho_solve(Si, Sj, Sx, b), (BS,)),
    "lu_factor solve, b alone": (lambda b: FG.solve(b, trans=True), (BS,)),
    "cho_logdet": (lambda x: kv.cho_logdet(Si, Sj, x, n=N), (SX,)),
    "grad cho_logdet": (jax.grad(lambda x: kv.cho_logdet(Si, Sj, x, n=N)), (SX,)),
    "grad cho_solve": (jax.grad(lambda x, b: jnp.sum(kv.cho_solve(Si, Sj, x, b) ** 2)), (SX, BS)),
    "cho_selinv": (lambda x: kv.cho_selinv(Si, Sj, x, n=N), (SX,)),
    "cho_updown_solve": (lambda x, b: kv.cho_updown_solve(Si, Sj, x, C, b)[0], (SX, BS)),
    "cho_factor": (lambda x, b: kv.cho_factor(Si, Sj, x, n=N).solve(b) + kv.cho_factor(Si, Sj, x, n=N).logdet(),
                   (SX, BS)),
    "grad cho_factor": (jax.grad(lambda x, b: kv.cho_factor(Si, Sj, x, n=N).solve(b).sum()), (SX, BS)),
    "lu_solve klu": (lambda x, b: kv.lu_solve(Gi, Gj, x, b), (GX, BS)),
    "lu_solve umfpack trans": (lambda x, b: kv.lu_solve(Gi, Gj, x, b, trans=True, solver="umfpack"), (GX, BS)),
    "grad lu_solve": (jax.grad(lambda x, b: kv.lu_solve(Gi, Gj, x, b).sum(), argnums=(0, 1)), (GX, BS)),
    "lu_logdet": (lambda x: kv.lu_logdet(Gi, Gj, x, n=N, solver="umfpack"), (GX,)),
    "lu_factor": (lambda x, b: kv.lu_factor(Gi, Gj, x, n=N).solve(b), (GX, BS)),
    "spsolve": (lambda x, b: kv.spsolve(jsparse.BCOO((x, jnp.stack([Gi, Gj], 1)), shape=(N, N)), b), (GX, BS)),
}


def reference(fn, args):
    return jax.vmap(fn)(*args)


def check_shard_map(mesh):
    for name, (fn, args) in CALLS.items():
        want = reference(fn, args)
        spec = P("x")
        sharded = [jax.device_put(a, NamedSharding(mesh, spec)) for a in args]
        # Each device takes its half of the batch; inside, vmap over it, and
        # the pattern closed over stays invariant.
        got = jax.jit(jax.shard_map(jax.vmap(fn), mesh=mesh, in_specs=tuple(spec for _ in args),
                                    out_specs=spec))(*sharded)
        jax.tree_util.tree_map(lambda g, w: np.testing.assert_allclose(g, w, rtol=1e-10, atol=1e-12), got, want)
        # One element per call inside shard_map, no vmap.
        one = jax.jit(jax.shard_map(lambda *a: jax.tree_util.tree_map(lambda r: r[None], fn(*(x[0] for x in a))),
                                    mesh=mesh, in_specs=tuple(spec for _ in args), out_specs=spec))(*sharded)
        jax.tree_util.tree_map(lambda g, w: np.testing.assert_allclose(g, w[::2], rtol=1e-10, atol=1e-12), one, want)
        print("shard_map ok:", name)


BATCHED = ("cho_solve", "cho_logdet", "lu_solve klu", "lu_solve umfpack trans", "lu_logdet")
# Ops without a batched target loop over the batch: with an explicitly sharded
# mesh each device loops over its own slice.
LOOPED = ("grad cho_logdet", "cho_selinv", "cho_updown_solve", "lu_factor")


def check_sharded_jit(mesh, kind, names):
    sharding = NamedSharding(mesh, P("x"))
    for name in names:
        fn, args = CALLS[name]
        f = jax.jit(jax.vmap(fn))
        sharded = [jax.device_put(a, sharding) for a in args]
        got = f(*sharded)
        np.testing.assert_allclose(got, reference(fn, args), rtol=1e-10, atol=1e-12)
        spec = got.sharding.spec
        assert len(spec) and spec[0] == "x", (name, kind, got.sharding)
        hlo = f.lower(*sharded).compile().as_text()
        if name in BATCHED:
            assert "all-gather" not in hlo and "all-to-all" not in hlo, (name, kind)
        print(f"sharded jit ok ({kind}):", name)


if __name__ == "__main__":
    Explicit, Auto = jax.sharding.AxisType.Explicit, jax.sharding.AxisType.Auto
    check_shard_map(jax.make_mesh((2,), ("x",), axis_types=(Explicit,)))
    check_sharded_jit(jax.make_mesh((2,), ("x",), axis_types=(Explicit,)), "explicit", BATCHED + LOOPED)
    # the batched derivative targets too (an explicit mesh loops over them)
    check_sharded_jit(jax.make_mesh((2,), ("x",), axis_types=(Auto,)), "auto", BATCHED + ("grad cho_logdet", "cho_selinv"))
    print("all scaling checks passed")
