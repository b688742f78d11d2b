// The main program for tests of the device routes: the same program, except that it looks for the
// FakerInput node and the Dorvik port in a sysfs tree and a device folder taken from the
// environment, where a test lays out fake devices (a plain file for the HID node, a
// pseudo-terminal for the serial port). The shipped program searches "/sys" and "/dev".
//   MORVANE_TEST_SYSFS_ROOT  the fake sysfs root (absolute: the program changes directory)
//   MORVANE_TEST_DEV_DIR     the fake device folder (absolute)
// Its key guardian and raw-input child are this program too, and inherit the environment.
#include <cstdio>
#include <cstdlib>

#include "app/program_main.h"
#include "engine/dorvik.h"
#include "engine/faker.h"

int main(int argc, char** argv) {
    const char* sysfs_root = getenv("MORVANE_TEST_SYSFS_ROOT");
    const char* dev_dir = getenv("MORVANE_TEST_DEV_DIR");
    if (!sysfs_root || sysfs_root[0] != '/' || !dev_dir || dev_dir[0] != '/') {
        fprintf(stderr, "MORVANE_TEST_SYSFS_ROOT and MORVANE_TEST_DEV_DIR (absolute paths) are needed\n");
        return 2;
    }
    faker_set_search_roots(sysfs_root, dev_dir);
    dorvik_set_search_roots(sysfs_root, dev_dir);
    return program_main(argc, argv);
}
