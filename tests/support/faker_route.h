// The key output on its FakerInput route, the device a fake node (a regular file in a fake sysfs
// tree, which records every report written to it); back on the synthetic route at the end of the
// scope.
#pragma once
#include "engine/faker.h"
#include "engine/keys.h"
#include "tests/unit/fake_sysfs.h"

struct faker_route {
    fake_sysfs::TempTree tree;
    faker_route() {
        fake_sysfs::add_faker(tree);
        faker_init_at(tree.root.c_str(), tree.dev.c_str());
        if (!ok()) return;
        keys_input_method_args faker{MORVANE_INPUT_METHOD_FAKER, faker_get_path()};
        keys_set_input_method(&faker);
    }
    ~faker_route() {
        keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
        keys_set_input_method(&virt);
        faker_init_at("/nonexistent", "/nonexistent");
    }
    faker_route(const faker_route&) = delete;
    faker_route& operator=(const faker_route&) = delete;
    bool ok() const { return faker_get_path() != nullptr; }
    // The node the reports are written to.
    std::filesystem::path node() const { return tree.dev / "hidraw3"; }
};
