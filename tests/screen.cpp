/*
 * screen.cpp - what the tests see: pictures, and the ways to get them.
 *
 * What it does
 *   Pictures (0xRRGGBB pixels) and their comparison; the screen read where a
 *   window is (through memory shared with the server where it can); the
 *   server's reports of what was drawn (DamageWatch for presented frames,
 *   Server::ScreenChanges for waits that look only after a change); the PNG
 *   and GIF files the program writes, read back as pictures.
 *
 * How to use it
 *   Through xsession.h: grabScreen(server, window) or Program::grab(),
 *   Program::waitFor() and holdsFor(), DamageWatch, readPng(), readGif(),
 *   difference(want, got).
 *
 * What it does not do
 *   Start servers or programs (xsession.cpp), or read a window's own contents
 *   where something covers it: a picture is what a person sees there.
 */
#include "screen.h"

#include <X11/Xutil.h>
#include <gif_lib.h>
#include <png.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace xtest {

Server::ScreenChanges::ScreenChanges(const std::string &display)
    : dpy(display.empty() ? nullptr : XOpenDisplay(display.c_str())) {
    int error;
    if (dpy && !XDamageQueryExtension(dpy, &event, &error)) XCloseDisplay(dpy), dpy = nullptr;
    if (dpy) damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
}

Server::ScreenChanges::~ScreenChanges() {
    if (dpy) XCloseDisplay(dpy);  // the damage goes with the connection
}

// A report of a drawing after the subtraction is kept (with NonEmpty reports
// it is the only one); a stale one costs one more look at most.
void Server::ScreenChanges::forget() {
    if (!dpy) return;
    XSync(dpy, True);
    XDamageSubtract(dpy, damage, None, None);
    XSync(dpy, False);
}

void Server::ScreenChanges::wait(double seconds) {
    const double deadline = monotonicNow() + seconds;
    for (;;) {
        const double left = deadline - monotonicNow();
        if (left <= 0) return;
        if (!dpy) return pause(std::chrono::milliseconds(std::min(15, static_cast<int>(left * 1000) + 1)));
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == event + XDamageNotify) return;
        }
        pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, std::max(1, static_cast<int>(left * 1000)));
    }
}

void Server::SharedImage::release(Display *dpy) {
    if (!image) return;
    XShmDetach(dpy, &segment);
    XSync(dpy, False);
    XDestroyImage(image);  // a shared image's own: leaves the segment alone
    shmdt(segment.shmaddr);
    image = nullptr;
}

DamageWatch::DamageWatch(Display *dpy, Window window) : dpy_(dpy) {
    int error;
    XDamageQueryExtension(dpy, &event_, &error);
    // Raw rectangles: every drawing request is reported on its own, never merged while the reader is busy.
    damage_ = XDamageCreate(dpy, window, XDamageReportRawRectangles);
    XSync(dpy, False);
    // The server reports the whole window as damaged when the watch is made:
    // that is no presented picture.
    XEvent ev;
    while (XCheckTypedEvent(dpy, event_ + XDamageNotify, &ev)) {
    }
}

DamageWatch::~DamageWatch() { XDamageDestroy(dpy_, damage_); }

bool DamageWatch::readUntil(double deadline) {
    bool any = false;
    for (;;) {
        while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type != event_ + XDamageNotify) continue;
            const auto &d = reinterpret_cast<const XDamageNotifyEvent &>(ev);
            reports_.push_back({monotonicNow(), d.area.x, d.area.y, d.area.width, d.area.height});
            any = true;
        }
        const double left = deadline - monotonicNow();
        if (any || left <= 0) return any;
        pollfd p = {ConnectionNumber(dpy_), POLLIN, 0};
        poll(&p, 1, std::max(1, static_cast<int>(left * 1000)));
    }
}

double DamageWatch::next(double deadline) {
    for (;;) {
        while (searched_ < reports_.size()) {
            const double t = reports_[searched_++].time;
            if (t - last_ < 0.002) continue;  // part of the same picture
            last_ = t;
            return t;
        }
        if (!readUntil(deadline)) return NAN;
    }
}

void DamageWatch::collect(double deadline) {
    while (readUntil(deadline)) {
    }
}

double DamageWatch::firstCovering(int x, int y, double since, double deadline) {
    for (std::size_t i = 0;;) {
        for (; i < reports_.size(); ++i) {
            const Report &r = reports_[i];
            if (r.time >= since && x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return r.time;
        }
        if (!readUntil(deadline)) return NAN;
    }
}

void DamageWatch::drain(double deadline, std::vector<double> &into) {
    for (double t; !std::isnan(t = next(deadline));) into.push_back(t);
    reports_.clear();
    searched_ = 0;
}

Picture readPng(const std::string &path, std::string *error) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    Picture p;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        if (error) *error = image.message;
        return p;
    }
    if (error) *error = image.format == PNG_FORMAT_RGBA ? "" : "not an RGBA PNG";
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        if (error) *error = image.message;
        return p;
    }
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    p.pixels.resize(static_cast<std::size_t>(p.width) * p.height);
    for (std::size_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = (rgba[4 * i] << 16) | (rgba[4 * i + 1] << 8) | rgba[4 * i + 2];
    return p;
}

int Gif::delaySum() const {
    int sum = 0;
    for (int d : delays) sum += d;
    return sum;
}

Gif readGif(const std::string &path) {
    Gif out;
    int err = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &err);
    if (!gif) {
        out.error = GifErrorString(err);
        return out;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        out.error = GifErrorString(gif->Error);
        DGifCloseFile(gif, &err);
        return out;
    }
    Picture canvas;
    canvas.width = gif->SWidth;
    canvas.height = gif->SHeight;
    canvas.pixels.assign(static_cast<std::size_t>(canvas.width) * canvas.height, 0);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage &frame = gif->SavedImages[i];
        const ColorMapObject *map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
        GraphicsControlBlock gcb = {};
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, i, &gcb);
        const GifImageDesc &d = frame.ImageDesc;
        for (int y = 0; y < d.Height; ++y)
            for (int x = 0; x < d.Width; ++x) {
                int index = frame.RasterBits[y * d.Width + x];
                if (index == gcb.TransparentColor || !map || index >= map->ColorCount) continue;
                const GifColorType &c = map->Colors[index];
                canvas.pixels[static_cast<std::size_t>(d.Top + y) * canvas.width + d.Left + x] =
                    (c.Red << 16) | (c.Green << 8) | c.Blue;
            }
        out.frames.push_back(canvas);
        out.delays.push_back(gcb.DelayTime);
    }
    DGifCloseFile(gif, &err);
    return out;
}

// ---- pictures ---------------------------------------------------------------

Picture Picture::blank(std::uint32_t rgb) {
    Picture p;
    p.width = kWidth;
    p.height = kHeight;
    p.pixels.assign(static_cast<std::size_t>(kWidth) * kHeight, rgb);
    return p;
}

void Picture::fill(int x, int y, int w, int h, std::uint32_t rgb) {
    for (int yy = std::max(y, 0); yy < std::min(y + h, height); ++yy)
        for (int xx = std::max(x, 0); xx < std::min(x + w, width); ++xx)
            pixels[static_cast<std::size_t>(yy) * width + xx] = rgb;
}

std::string difference(const Picture &want, const Picture &got) {
    if (want.width != got.width || want.height != got.height) {
        char text[96];
        std::snprintf(text, sizeof text, "size %dx%d, expected %dx%d", got.width, got.height, want.width, want.height);
        return text;
    }
    long count = 0;
    int fx = -1, fy = -1;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            if (want.at(x, y) != got.at(x, y) && count++ == 0) fx = x, fy = y;
    if (count == 0) return "";
    char text[160];
    std::snprintf(text, sizeof text, "%ld pixels differ; first at (%d, %d): 0x%06X, expected 0x%06X", count, fx, fy,
                  got.at(fx, fy), want.at(fx, fy));
    return text;
}

// ---- looking at the screen --------------------------------------------------

XImage *Server::sharedImage(int width, int height) {
    if (!shared_) shared_ = std::make_unique<SharedImage>();
    SharedImage &s = *shared_;
    if (s.unusable || !dpy_) return nullptr;
    if (!s.image || s.width < width || s.height < height) {
        s.release(dpy_);
        int major, minor;
        Bool pixmaps;
        if (!XShmQueryVersion(dpy_, &major, &minor, &pixmaps)) return s.unusable = true, nullptr;
        const int screen = DefaultScreen(dpy_);
        s.width = std::max(width, s.width), s.height = std::max(height, s.height);
        s.image = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, nullptr,
                                  &s.segment, s.width, s.height);
        if (!s.image) return s.unusable = true, nullptr;
        s.segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(s.image->bytes_per_line) * s.height,
                                 IPC_CREAT | 0600);
        void *at = s.segment.shmid < 0 ? reinterpret_cast<void *>(-1) : shmat(s.segment.shmid, nullptr, 0);
        if (s.segment.shmid >= 0) shmctl(s.segment.shmid, IPC_RMID, nullptr);  // gone once both sides let go
        if (at == reinterpret_cast<void *>(-1)) {
            XDestroyImage(s.image);
            s.image = nullptr;
            return s.unusable = true, nullptr;
        }
        s.image->data = s.segment.shmaddr = static_cast<char *>(at);
        s.segment.readOnly = False;
        XShmAttach(dpy_, &s.segment);  // refused (another machine): the first read fails, and says so
    }
    s.image->width = width, s.image->height = height;
    const int pad = s.image->bitmap_pad;
    s.image->bytes_per_line = (width * s.image->bits_per_pixel + pad - 1) / pad * (pad / 8);
    return s.image;
}

void Server::sharedImageFailed() {
    if (shared_) shared_->release(dpy_), shared_->unusable = true;
}

Picture grabScreen(Server &server, Window window) {
    Display *dpy = server.connection();
    Picture p;
    XWindowAttributes attrs;
    Window child;
    int x = 0, y = 0;
    if (!XGetWindowAttributes(dpy, window, &attrs)) return p;
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    // Read the screen, not the window: what a person sees, overlapping windows included.
    XImage *shared = server.sharedImage(attrs.width, attrs.height);
    if (shared && !XShmGetImage(dpy, DefaultRootWindow(dpy), shared, x, y, AllPlanes)) {
        server.sharedImageFailed();
        shared = nullptr;
    }
    XImage *image =
        shared ? shared : XGetImage(dpy, DefaultRootWindow(dpy), x, y, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return p;
    p.width = attrs.width;
    p.height = attrs.height;
    p.pixels.resize(static_cast<std::size_t>(p.width) * p.height);
    // Tests poll the screen every few milliseconds: the common layout (32-bit
    // pixels, 0xRRGGBB, this machine's byte order) is read row by row, not
    // pixel by pixel through Xlib.
    const bool plain = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                       image->blue_mask == 0xFF && image->byte_order == (ImageByteOrder(dpy));
    const bool native = image->byte_order == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst);
    for (int row = 0; row < p.height; ++row) {
        std::uint32_t *out = &p.pixels[static_cast<std::size_t>(row) * p.width];
        if (plain && native) {
            std::memcpy(out, image->data + static_cast<std::size_t>(row) * image->bytes_per_line,
                        static_cast<std::size_t>(p.width) * 4);
            for (int col = 0; col < p.width; ++col) out[col] &= 0xFFFFFF;
        } else {
            for (int col = 0; col < p.width; ++col) out[col] = XGetPixel(image, col, row) & 0xFFFFFF;
        }
    }
    if (image != shared) XDestroyImage(image);
    return p;
}

}  // namespace xtest
