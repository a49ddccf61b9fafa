// Leak sanitizer settings of the test program itself (the tool it runs gets
// the same through LSAN_OPTIONS, see runner.cpp): the HDF5 library loses
// memory of its own on some corrupt products (the README's known limits),
// which in-process tests meet too; that is not a leak of the tool's.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libhdf5_serial.so\n";
}
