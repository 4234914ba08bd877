#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs the README's install and minimal-service commands as a new user would.

Usage: replay-readme.py SOURCE_ROOT

The commands are read from the README, never copied here, so a README that
drifts from what works fails the run:
- "Installing": the block for another prefix, run in the source tree with
  HOME pointed at a temporary directory (so "$HOME/.local" is temporary and
  the build directory it names is removed afterwards);
- "A minimal service": examples/minimal.c, compiled with the printed `cc`
  line in a temporary directory laid out as the clone is, under the
  environment the install block exported; the printed `./minimal ...` line started; the printed cgi-fcgi
  line run once the socket is there, and its output compared with the
  response the README prints; then Ctrl-C (SIGINT), after which the
  program must exit 0 and have removed the socket and its directory;
- the error the README quotes for a user who may not write to /run, when
  run as root (the check runs the program as nobody).
Exits 1 with what differed.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def fail(message):
    print('replay-readme: ' + message, file=sys.stderr)
    sys.exit(1)


def section(readme, heading):
    start = readme.find('\n## ' + heading + '\n')
    if start < 0:
        fail('README has no "## %s" section' % heading)
    end = readme.find('\n## ', start + 1)
    return readme[start:end if end >= 0 else len(readme)]


def blocks(text, lang):
    """The fenced blocks of one language ('' for plain ones), in order."""
    found, body, open_lang = [], None, None
    for line in text.splitlines():
        if body is None:
            if line.startswith('```'):
                open_lang, body = line[3:].strip(), []
        elif line == '```':
            if open_lang == lang:
                found.append('\n'.join(body))
            body = None
        else:
            body.append(line)
    return found


def exported_env(script, cwd, home):
    """Runs the install block under bash -e and returns the environment it
    leaves, exports included."""
    env = dict(os.environ, HOME=home)
    dump = subprocess.run(['bash', '-euc', script + '\nenv -0'], cwd=cwd, env=env,
                          stdout=subprocess.PIPE, check=False)
    if dump.returncode != 0:
        fail('the install block failed (exit %d):\n%s' % (dump.returncode, script))
    pairs = (item.split('=', 1) for item in dump.stdout.decode().split('\0') if '=' in item)
    return dict(pairs)


def wait_for(path, process, seconds):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if process.poll() is not None:
            fail('./minimal exited with %d before making %s' % (process.returncode, path))
        if time.monotonic() > deadline:
            fail('%s did not appear within %d s' % (path, seconds))
        time.sleep(0.05)


def main():
    if len(sys.argv) != 2:
        fail('usage: replay-readme.py SOURCE_ROOT')
    root = os.path.abspath(sys.argv[1])
    with open(os.path.join(root, 'README.md'), encoding='utf-8') as f:
        readme = f.read()

    install = blocks(section(readme, 'Installing'), 'sh')
    other_prefix = [b for b in install if '$HOME' in b]
    if len(other_prefix) != 1:
        fail('"Installing" should have one block for a prefix under $HOME')
    build_dir = re.search(r'meson setup (\S+)', other_prefix[0])
    if not build_dir:
        fail('the install block has no "meson setup DIR"')
    build_dir = os.path.join(root, build_dir.group(1))
    if os.path.exists(build_dir):
        fail('%s exists already; the replay makes it afresh' % build_dir)

    minimal = section(readme, 'A minimal service')
    sh = blocks(minimal, 'sh')
    printed = blocks(minimal, '')
    if len(sh) != 2 or not printed:
        fail('"A minimal service" should have two sh blocks and the printed response')
    build_lines = sh[0].splitlines()
    if len(build_lines) != 2 or not build_lines[1].startswith('./minimal '):
        fail('the first sh block should be the cc line and the ./minimal line')
    run_line = shlex.split(build_lines[1])
    socket_file = run_line[1]
    expected = printed[0] + '\n'

    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, 'home')
        work = os.path.join(tmp, 'work')
        os.mkdir(home)
        os.mkdir(work)
        try:
            env = exported_env(other_prefix[0], root, home)
        finally:
            shutil.rmtree(build_dir, ignore_errors=True)
        # The commands run from a clone: only examples/minimal.c is needed.
        os.mkdir(os.path.join(work, 'examples'))
        shutil.copy(os.path.join(root, 'examples', 'minimal.c'), os.path.join(work, 'examples'))
        cc = subprocess.run(['bash', '-euc', build_lines[0]], cwd=work, env=env, check=False)
        if cc.returncode != 0:
            fail('the cc line failed: ' + build_lines[0])

        if os.path.exists(socket_file):
            fail('%s exists already' % socket_file)
        service = subprocess.Popen(run_line, cwd=work, env=env)
        try:
            wait_for(socket_file, service, 10)
            ask = subprocess.run(['bash', '-euc', sh[1]], cwd=work, env=env,
                                 stdout=subprocess.PIPE, timeout=10, check=False)
            answer = ask.stdout.decode().replace('\r\n', '\n')
            if ask.returncode != 0 or answer != expected:
                fail('cgi-fcgi (exit %d) printed %r, the README says %r'
                     % (ask.returncode, answer, expected))
            service.send_signal(signal.SIGINT)
            status = service.wait(timeout=10)
        finally:
            if service.poll() is None:
                service.kill()
                service.wait()
                # Killed, it could not clean up: what it left is ours.
                shutil.rmtree(os.path.dirname(socket_file), ignore_errors=True)
        if status != 0:
            fail('./minimal exited with %d after Ctrl-C' % status)
        for gone in (socket_file, os.path.dirname(socket_file)):
            if os.path.exists(gone):
                fail('%s is still there after Ctrl-C' % gone)

        quoted = re.search(r'prints\s+`([^`]*)`\s+and\s+exits with (\d+)', minimal)
        if not quoted:
            fail('"A minimal service" no longer quotes the error for /run')
        if os.geteuid() == 0:
            os.chmod(tmp, 0o755)
            os.chmod(work, 0o755)
            lib_dirs = env.get('LD_LIBRARY_PATH', '')
            nobody = subprocess.run(
                ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups',
                 'env', 'LD_LIBRARY_PATH=' + lib_dirs, './minimal'],
                cwd=work, stderr=subprocess.PIPE, timeout=10, check=False)
            said = nobody.stderr.decode().strip()
            if said != quoted.group(1) or nobody.returncode != int(quoted.group(2)):
                fail('as nobody ./minimal printed %r and exited %d; the README says %r and %s'
                     % (said, nobody.returncode, quoted.group(1), quoted.group(2)))
    print('replay-readme: installed into $HOME/.local, built and ran the minimal service as printed')


if __name__ == '__main__':
    main()
