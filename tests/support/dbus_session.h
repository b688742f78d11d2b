// A private D-Bus session bus for one test process: dbus-daemon started as this process's
// child (killed with it, even by SIGKILL), its address exported as DBUS_SESSION_BUS_ADDRESS,
// stopped by PID at the end of the scope. Make it before GTK starts.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

struct dbus_session {
    pid_t pid = -1;
    std::string address;

    dbus_session() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
        close(fds[0]);
        if (address.empty()) {
            ADD_FAILURE() << "dbus-daemon did not start";
            return;
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);  // GTK asks the bus for no accessibility services
    }
    ~dbus_session() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    dbus_session(const dbus_session&) = delete;
    dbus_session& operator=(const dbus_session&) = delete;
};
