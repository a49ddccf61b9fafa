// Leak sanitizer settings of the test program itself (the tool it runs gets
// the same through LSAN_OPTIONS, see runner.cpp): the HDF5 library loses
// memory of its own on some corrupt products (doc/limits.md),
// which in-process tests meet too; that is not a leak of the tool's.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libhdf5_serial.so\n";
}

// Address sanitizer settings of the test programs: an allocation the
// allocator cannot or will not make returns null, as on a machine short of
// memory, and none may exceed 1 GiB, so that a dataset declared larger is
// refused whatever the system would grant.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
