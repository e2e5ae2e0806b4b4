#pragma once

// Thrown while a request is served on a listener's event-loop thread, when
// the answer could make that thread wait (a script, a body to read, a large
// file, a listing): nothing has been answered yet, and a worker serves the
// request from its head instead.
struct HandOverRequest {};
