"""Registers every korvane_cpp handler target with JAX, once."""
import jax

import korvane_cpp

TARGETS = tuple(
    name[: -len("_capsule")] for name in dir(korvane_cpp) if name.endswith("_capsule")
)

_registered = False


def register_targets():
    """Register all thirty targets for the CPU platform (idempotent)."""
    global _registered
    if _registered:
        return
    for name in TARGETS:
        capsule = getattr(korvane_cpp, name + "_capsule")()
        jax.ffi.register_ffi_target(name, capsule, platform="cpu")
    _registered = True
