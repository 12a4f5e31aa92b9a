# The benchmark's baseline mutex: Boost.Interprocess's interprocess_mutex (header-only).
need /usr/include/boost/interprocess/sync/interprocess_mutex.hpp libboost-dev
