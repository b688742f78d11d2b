// A clipboard owner on the test display: a client of its own that holds the CLIPBOARD selection
// and hands its text to whoever asks (as UTF8_STRING or STRING), on a thread of its own, until it
// is destroyed.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

// One display connection of its own, used by the serving thread once started; the constructor uses
// it before the thread exists, and the destructor closes it only after the join.
class x_clipboard {
public:
    explicit x_clipboard(std::string text) : text_(std::move(text)) {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return;
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        targets_ = XInternAtom(dpy_, "TARGETS", False);
        // The owner is read back so that ok() reports whether the server granted the claim; the
        // thread starts only then, so a failed claim leaves nothing to join.
        XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
        XSync(dpy_, False);
        owned_ = XGetSelectionOwner(dpy_, clipboard_) == win_;
        if (owned_) thread_ = std::thread([this] { serve(); });
    }
    ~x_clipboard() {
        // serve() checks stop_ after each poll, which waits at most 50 ms, so destruction takes up
        // to about that long.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) XCloseDisplay(dpy_);
    }
    // The selection is ours.
    bool ok() const { return owned_; }

private:
    void serve() {
        while (!stop_) {
            pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
            poll(&fd, 1, 50);
            // XPending also drains events Xlib has already queued, which poll would not report
            // again.
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                if (e.type == SelectionRequest) answer(e.xselectionrequest);
            }
        }
    }
    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        // Left as None for any other target, which tells the requestor the conversion was refused.
        reply.property = None;
        // Requestors that give no property get the answer under the target's name, as ICCCM
        // allows.
        Atom property = req.property != None ? req.property : req.target;
        if (req.target == targets_) {
            Atom offered[] = {targets_, utf8_, XA_STRING};
            XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 3);
            reply.property = property;
        } else if (req.target == utf8_ || req.target == XA_STRING) {
            // The same bytes go out for UTF8_STRING and STRING.
            XChangeProperty(dpy_, req.requestor, property, req.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), int(text_.size()));
            reply.property = property;
        }
        XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
    }

    std::string text_;
    Display* dpy_ = nullptr;
    Window win_ = 0;
    Atom clipboard_ = None, utf8_ = None, targets_ = None;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
