// The browser pages of the rendezvous server: the viewer at "/" and the browser-page host at
// "/share", with their scripts under "/assets/" (names carry the content hash). Everything is
// compiled into the executable; nothing is read from disk.
#pragma once

#include "signal/server.h"

namespace tovi::web {

// Adds the pages' routes to a server's route table ("/ws" and "/healthz" stay the server's).
// Paths the pages do not know answer 404 as the server does.
void Install(signal::Routes& routes);

// False when the build has no pages (configured with TOVI_WEB_PAGES off).
bool Available();

}  // namespace tovi::web
