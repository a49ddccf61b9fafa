/* Calls into the library so that the link needs it and its dependencies. */
#include <hdf5.h>

int main(void)
{
    unsigned major = 0, minor = 0, release = 0;
    return H5get_libversion(&major, &minor, &release) < 0;
}
