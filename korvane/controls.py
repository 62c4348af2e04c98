"""Cache controls, counters and the worker thread count of the extension, re-exported."""
from korvane_cpp import (  # noqa: F401
    cache_info, cache_memory_limit, cache_size, clear_cache, factorization_count, num_threads,
    set_cache_memory_limit, set_lu_cache_size, set_mumps_cache_size, set_num_cache_size, set_spqr_cache_size,
    set_supernodal, set_token_cache_size, set_umf_cache_size)
