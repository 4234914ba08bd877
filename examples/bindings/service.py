#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# A small libdovrik service in Python (PyGObject): an exact path, a prefix,
# an answer deferred to the main loop, and a body echo run on the main
# loop's thread.  Usage: service.py SOCKET [GROUP]
import signal
import sys

import gi
gi.require_version('Dovrik', '0.2')
from gi.repository import Dovrik, GLib

MAX_BODY = 1024 * 1024


def hello(request):
    # On a worker thread of the pool, as every callback is by default.
    request.respond(200, 'text/plain', b'hello from python\n')
    return True


def files(request):
    rest = request.get_path_rest()
    request.respond(200, 'text/plain', f'file {rest}\n'.encode())
    return True


def later(request):
    if not request.defer():
        request.respond(503, 'text/plain', b'busy\n')
        return True

    def answer():
        request.respond(200, 'text/plain', b'answered later\n')
        request.finish()
        return GLib.SOURCE_REMOVE

    # The default main context is the main loop's: answer from there.
    GLib.timeout_add(50, answer)
    return True


def echo(request):
    # Registered with MAIN_CONTEXT: runs on the main loop's thread.
    try:
        body = request.read_body_bytes(MAX_BODY)
    except GLib.Error as e:
        request.respond(413, 'text/plain', (e.message + '\n').encode())
        return True
    request.respond(200, request.content_type or 'application/octet-stream',
                    body.get_data())
    return True


def main():
    socket_file = sys.argv[1]
    group = sys.argv[2] if len(sys.argv) > 2 else None  # the web server's
    ctx = Dovrik.create(socket_file, None, group, 4)
    Dovrik.add_handler(ctx, '/hello', Dovrik.HandlerFlags.NONE, None, hello)
    Dovrik.add_handler(ctx, '/files/', Dovrik.HandlerFlags.PREFIX, None, files)
    Dovrik.add_handler(ctx, '/later', Dovrik.HandlerFlags.NONE, None, later)
    Dovrik.add_handler(ctx, '/echo', Dovrik.HandlerFlags.MAIN_CONTEXT, None, echo)

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print(f'Serving /hello, /files/, /later and /echo on {socket_file}', flush=True)
    loop.run()
    # Stops serving now, on the main loop's thread, and removes the socket.
    Dovrik.release(ctx)


if __name__ == '__main__':
    main()
