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


def export_safety_checks():
    """What jax.export must be told to run a function that calls korvane.

    jax.export refuses custom calls "whose targets have no compatibility
    guarantees", which korvane's are: an exported function runs only where
    the same korvane build is installed and imported (which registers the
    targets). Pass this as ``jax.export.export(f, disabled_checks=...)``.
    """
    from jax import export
    return [export.DisabledSafetyCheck.custom_call(name) for name in TARGETS]
