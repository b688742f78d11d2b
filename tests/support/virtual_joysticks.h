// SDL virtual joysticks for tests: attached (and opened) on demand, all closed and detached by
// release() or the destructor.
#pragma once
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <vector>

class VirtualJoysticks {
public:
    ~VirtualJoysticks() { release(); }

    // Attaches a virtual joystick; returns its device index.
    int attach(SDL_JoystickType type, int buttons, int hats) {
        int idx = SDL_JoystickAttachVirtual(type, 0, buttons, hats);
        EXPECT_GE(idx, 0) << SDL_GetError();
        attached.push_back(idx);
        return idx;
    }
    SDL_Joystick* open(int idx) {
        SDL_Joystick* j = SDL_JoystickOpen(idx);
        EXPECT_NE(j, nullptr) << SDL_GetError();
        opened.push_back(j);
        return j;
    }
    SDL_Joystick* attach_open(SDL_JoystickType type, int buttons, int hats, SDL_JoystickGUID* guid) {
        int idx = attach(type, buttons, hats);
        *guid = SDL_JoystickGetDeviceGUID(idx);
        return open(idx);
    }
    void release() {
        for (SDL_Joystick* j : opened) SDL_JoystickClose(j);
        // Device indexes shift as joysticks go: detach the last first.
        for (auto it = attached.rbegin(); it != attached.rend(); ++it) SDL_JoystickDetachVirtual(*it);
        opened.clear();
        attached.clear();
    }

private:
    std::vector<int> attached;
    std::vector<SDL_Joystick*> opened;
};
