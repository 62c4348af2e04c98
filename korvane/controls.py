"""Cache controls and counters of the extension, re-exported."""
from korvane_cpp import (  # noqa: F401
    cache_size, clear_cache, factorization_count, set_lu_cache_size, set_num_cache_size,
    set_supernodal, set_token_cache_size, set_umf_cache_size)
