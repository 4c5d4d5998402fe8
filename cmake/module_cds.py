#!/usr/bin/env python3
"""Dumps the class-data-sharing archive of the music module's runtime.

  module_cds.py --resources R --work DIR [--stamp FILE] [--main-class NAME]

The host starts the module as exactly
  R/runtime/bin/java -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -cp R/lib/* MainKt FOLDER
so no flag can name an archive: the archive has to be the runtime's default one,
R/runtime/lib/server/classes.jsa, which the JVM finds beside itself. It is dumped
from the classes that one training run of the module loads (started the same way,
on an empty music library, answering a search and refusing a request without the
token), with the class path the host will give, R/lib/*. The JVM uses the module's
part of it only while lib/ is at the same path with the same jars; otherwise it
drops the archive silently and starts without it.

When the training run fails (a module that does not start yet), the archive is
dumped with the JDK's classes only and a warning says so: the build goes on.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.request

FLAGS = ["-Xmx256m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"]
TOKEN = "00000000-0000-4000-8000-000000000000"


def warn(text):
    print("module_cds: warning: " + text, file=sys.stderr, flush=True)


MAIN = "MainKt"


def module_command(resources, folder, *extra):
    java = os.path.join(resources, "runtime", "bin", "java")
    return [java, *extra, *FLAGS, "-cp", os.path.join(resources, "lib", "*"), MAIN, folder]


def quiet_env(work):
    """The training run must not read the builder's music or write into their home."""
    env = dict(os.environ)
    music = os.path.join(work, "music")
    os.makedirs(music, exist_ok=True)
    env["LUMI_MUSIC_DIRS"] = music
    for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        env[name] = os.path.join(work, name.lower())
    return env


def run_module(command, env, requests, limit=60):
    """Starts the module, reads its port line, makes the requests, closes its input
    and waits for it to end. Returns an error text or None."""
    errors = tempfile.TemporaryFile()  # not a pipe: nobody reads it while the module runs
    process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
    timer = threading.Timer(limit, process.kill)
    timer.start()
    try:
        process.stdin.write((TOKEN + "\n").encode())
        process.stdin.flush()
        line = process.stdout.readline().decode("utf-8", "replace").strip()
        if not line.startswith("PORT "):
            process.kill()
            process.wait()
            errors.seek(0)
            return "no port line (got %r): %s" % (line, errors.read().decode("utf-8", "replace")[-2000:])
        port = int(line[5:])
        for request in requests:
            request(port)
        process.stdin.close()
        process.wait()
        if process.returncode != 0:
            return "the module ended with %d" % process.returncode
        return None
    finally:
        timer.cancel()
        if process.poll() is None:
            process.kill()
            process.wait()
        errors.close()


def search(port):
    body = json.dumps({"method": "api", "args": {"path": "/api/search?q=a"}}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/call" % port, data=body, headers={"X-Token": TOKEN})
    try:
        urllib.request.urlopen(request, timeout=30).read()
    except (urllib.error.URLError, OSError):
        pass  # whatever it answers, the classes that answer it are loaded


def refused(port):
    try:
        urllib.request.urlopen("http://127.0.0.1:%d/stream?t=x&id=lc:x" % port, timeout=30).read()
    except (urllib.error.URLError, OSError):
        pass


def dump(resources, class_list):
    java = os.path.join(resources, "runtime", "bin", "java")
    command = [java, "-Xshare:dump", *FLAGS, "-cp", os.path.join(resources, "lib", "*")]
    if class_list:
        command.insert(2, "-XX:SharedClassListFile=" + class_list)
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        sys.exit("module_cds: dumping the archive failed:\n" + done.stdout[-4000:])


def archived_main(resources, work, env):
    """Whether a start with the archive required loads the main class from it."""
    log = os.path.join(work, "classes.log")
    error = run_module(module_command(resources, os.path.join(work, "home"), "-Xshare:on",
                                      "-Xlog:class+load=info:file=" + log), env, [])
    if error:
        return False
    with open(log, errors="replace") as lines:
        return any(line.rstrip().endswith(" %s source: shared objects file" % MAIN) for line in lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--resources", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--stamp")
    parser.add_argument("--main-class", default="MainKt", help="the program's main class (benchmarks dump other programs)")
    args = parser.parse_args()
    global MAIN
    MAIN = args.main_class
    resources = os.path.abspath(args.resources)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    env = quiet_env(work)
    class_list = os.path.join(work, "classes.txt")
    error = run_module(module_command(resources, os.path.join(work, "home"), "-Xshare:off",
                                      "-XX:DumpLoadedClassList=" + class_list), env, [search, refused])
    if error:
        warn("the training run failed, so the archive holds the JDK's classes only: " + error)
        dump(resources, None)
    else:
        dump(resources, class_list)
        if not archived_main(resources, work, env):
            warn("the module's classes are not taken from the archive")
    shutil.rmtree(work, ignore_errors=True)
    if args.stamp:
        with open(args.stamp, "w"):
            pass


if __name__ == "__main__":
    main()
