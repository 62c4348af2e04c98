"""Registers every korvane_cpp handler target with JAX, once."""
import jax

import korvane_cpp

TARGETS = tuple(row[0] for row in korvane_cpp._targets)

_registered = False


def register_targets():
    """Register every target of the module for the CPU platform (idempotent)."""
    global _registered
    if _registered:
        return
    for name in TARGETS:
        capsule = getattr(korvane_cpp, name + "_capsule")()
        jax.ffi.register_ffi_target(name, capsule, platform="cpu")
    _registered = True
