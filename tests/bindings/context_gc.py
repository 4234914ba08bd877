#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# A context that Python's garbage collector frees, never released: the
# collector runs with the interpreter lock held, while a pool callback
# that needs that lock is still running, so the stop must not happen (nor
# wait for the callback) inside the collection; the next iteration of the
# default main context stops the context, once the callback is done.  And
# Dovrik.release followed by the collection frees the context once.
# Exit 77 (skipped) without PyGObject or the typelib.
import gc
import os
import subprocess
import sys
import tempfile
import threading
import time

try:
    import gi
    gi.require_version('Dovrik', '0.2')
    from gi.repository import Dovrik, GLib
except (ImportError, ValueError) as e:
    print(f'skipped: {e}')
    sys.exit(77)


def fetch(socket_file, path, out):
    env = dict(os.environ, REQUEST_METHOD='GET', REQUEST_URI=path)
    out.append(subprocess.run(['cgi-fcgi', '-bind', '-connect', socket_file], env=env,
                              capture_output=True, timeout=20).stdout)


def pump_until(pred, seconds=10):
    deadline = time.monotonic() + seconds
    ctx = GLib.MainContext.default()
    while not pred() and time.monotonic() < deadline:
        ctx.iteration(False)
        time.sleep(0.001)
    return pred()


def collected_while_a_callback_runs(directory):
    socket_file = os.path.join(directory, 'gc.sock')
    inside, go = threading.Event(), threading.Event()

    def slow(request):
        inside.set()
        go.wait(10)  # waits without the interpreter lock
        request.respond(200, 'text/plain', b'after the collection\n')
        return True

    ctx = Dovrik.create(socket_file, None, None, 2)
    Dovrik.add_handler(ctx, '/slow', Dovrik.HandlerFlags.NONE, None, slow)
    out = []
    client = threading.Thread(target=fetch, args=(socket_file, '/slow', out))
    client.start()
    assert pump_until(inside.is_set), 'the callback never ran'

    del ctx
    gc.collect()  # returns at once: the stop is only handed on
    assert os.path.exists(socket_file), 'stopped inside the collection'
    go.set()
    assert pump_until(lambda: not os.path.exists(socket_file)), 'never stopped'
    client.join()
    assert out and out[0].endswith(b'after the collection\n'), out


def released_then_collected(directory):
    socket_file = os.path.join(directory, 'released.sock')
    ctx = Dovrik.create(socket_file, None, None, 2)
    Dovrik.add_handler(ctx, '/x', Dovrik.HandlerFlags.NONE, None, lambda r: True)
    Dovrik.release(ctx)
    assert not os.path.exists(socket_file), 'release stops at once'
    del ctx
    gc.collect()
    # Nothing is left for the main context to do.
    GLib.MainContext.default().iteration(False)


with tempfile.TemporaryDirectory() as directory:
    collected_while_a_callback_runs(directory)
    released_then_collected(directory)
print('ok')
