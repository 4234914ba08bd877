// SPDX-License-Identifier: LGPL-2.1-or-later
// A small libdovrik service in Vala: an exact path, a prefix, an answer
// deferred to the main loop, and a body echo run on the main loop's
// thread.  Build: valac --pkg dovrik service.vala (see docs/guide.md).
// Usage: service SOCKET [GROUP]

const size_t MAX_BODY = 1024 * 1024;

bool hello (Dovrik.Request request) {
    // On a worker thread of the pool, as every callback is by default.
    try {
        request.respond (200, "text/plain", "hello from vala\n".data);
    } catch (Error e) {
        warning ("%s", e.message);
    }
    return true;
}

bool files (Dovrik.Request request) {
    try {
        request.respond (200, "text/plain", "file %s\n".printf (request.get_path_rest ()).data);
    } catch (Error e) {
        warning ("%s", e.message);
    }
    return true;
}

bool later (Dovrik.Request request) {
    if (!request.defer ())
        return false;
    // The default main context is the main loop's: answer from there.
    Timeout.add (50, () => {
        try {
            request.respond (200, "text/plain", "answered later\n".data);
        } catch (Error e) {
            warning ("%s", e.message);
        }
        request.finish ();
        return Source.REMOVE;
    });
    return true;
}

bool echo (Dovrik.Request request) {
    // Registered with MAIN_CONTEXT: runs on the main loop's thread.
    try {
        Bytes? body;
        try {
            body = request.read_body_bytes (MAX_BODY);
        } catch (Error e) {
            request.respond (413, "text/plain", (e.message + "\n").data);
            return true;
        }
        request.respond (200, request.content_type ?? "application/octet-stream",
                         body != null ? body.get_data () : null);
    } catch (Error e) {
        warning ("%s", e.message);
    }
    return true;
}

int main (string[] args) {
    if (args.length < 2 || args.length > 3) {
        printerr ("Usage: %s SOCKET [GROUP]\n", args[0]);
        return 2;
    }
    string? group = args.length > 2 ? args[2] : null;  // the web server's
    Dovrik.Ctx ctx;
    try {
        ctx = Dovrik.create (args[1], null, group, 4);
        Dovrik.add_handler (ctx, "/hello", Dovrik.HandlerFlags.NONE, null, hello);
        Dovrik.add_handler (ctx, "/files/", Dovrik.HandlerFlags.PREFIX, null, files);
        Dovrik.add_handler (ctx, "/later", Dovrik.HandlerFlags.NONE, null, later);
        Dovrik.add_handler (ctx, "/echo", Dovrik.HandlerFlags.MAIN_CONTEXT, null, echo);
    } catch (Error e) {
        printerr ("%s\n", e.message);
        return 1;
    }

    var loop = new MainLoop ();
    foreach (int sig in new int[] { Posix.Signal.TERM, Posix.Signal.INT }) {
        Unix.signal_add (sig, () => {
            loop.quit ();
            return Source.REMOVE;
        });
    }
    print ("Serving /hello, /files/, /later and /echo on %s\n", args[1]);
    stdout.flush ();
    loop.run ();
    // Stops serving now, on the main loop's thread, and removes the socket.
    Dovrik.release ((owned) ctx);
    return 0;
}
