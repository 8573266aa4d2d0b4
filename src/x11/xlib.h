// Xlib and the extension headers the X11 backends use, in one place, with the macros that
// collide with our own names removed (Xlib defines `Status` and `Bool` as macros, which
// would rewrite base::Status). Include this instead of any X11 header, and only from .cpp files.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#undef Status
#undef Bool
