#!/usr/bin/env -S gjs -m
// SPDX-License-Identifier: LGPL-2.1-or-later
// A small libdovrik service in JavaScript (gjs): an exact path, a prefix,
// a deferred answer and a body echo.  gjs runs JavaScript on its main
// thread only, so every callback is registered with MAIN_CONTEXT and runs
// on the main loop.  Usage: gjs -m service.js SOCKET [GROUP]
import Dovrik from 'gi://Dovrik?version=0.2';
import GLib from 'gi://GLib';
import System from 'system';

const MAX_BODY = 1024 * 1024;
const ON_MAIN = Dovrik.HandlerFlags.MAIN_CONTEXT;
const text = s => new TextEncoder().encode(s);

function hello(request) {
    request.respond(200, 'text/plain', text('hello from gjs\n'));
    return true;
}

function files(request) {
    request.respond(200, 'text/plain', text(`file ${request.get_path_rest()}\n`));
    return true;
}

function later(request) {
    // Deferred again: the service finishes it, here from a timeout.
    if (!request.defer())
        return false;
    GLib.timeout_add(GLib.PRIORITY_DEFAULT, 50, () => {
        request.respond(200, 'text/plain', text('answered later\n'));
        request.finish();
        return GLib.SOURCE_REMOVE;
    });
    return true;
}

function echo(request) {
    let body;
    try {
        body = request.read_body_bytes(MAX_BODY);
    } catch (e) {
        request.respond(413, 'text/plain', text(`${e.message}\n`));
        return true;
    }
    request.respond(200, request.content_type ?? 'application/octet-stream',
        body.get_data());
    return true;
}

const [socketFile, group = null] = ARGV;  // group: the web server's
const ctx = Dovrik.create(socketFile, null, group, 4);
Dovrik.add_handler(ctx, '/hello', ON_MAIN, null, hello);
Dovrik.add_handler(ctx, '/files/', ON_MAIN | Dovrik.HandlerFlags.PREFIX, null, files);
Dovrik.add_handler(ctx, '/later', ON_MAIN, null, later);
Dovrik.add_handler(ctx, '/echo', ON_MAIN, null, echo);

const loop = new GLib.MainLoop(null, false);
for (const signal of [2, 15]) {  // SIGINT, SIGTERM
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal, () => {
        loop.quit();
        return GLib.SOURCE_REMOVE;
    });
}
print(`Serving /hello, /files/, /later and /echo on ${socketFile}`);
loop.run();
// Stops serving now and removes the socket.
Dovrik.release(ctx);
System.exit(0);
