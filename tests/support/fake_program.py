#!/usr/bin/python3
"""Stand-in for an external program in korl's tests.

Every name in the bin folder beside this file is a link to it; the name it was started under is
the program it plays. It appends one JSON line describing the call to the file named by
KORL_FAKE_LOG (when set) and then replays the scenario folder named by KORL_FAKE_SCENARIO:

  <program>.sh                 when present, run with bash in place of the fake (same arguments,
                               same streams) for behaviour that depends on the call
  <program>.stdout / .stderr   bytes written to standard output, then standard error
  <program>.exit               the exit code (default 0)

esp-generate also does its real job before the replay: it writes the cargo project for the
chip into <output path>/<name> (see esp_generate.py). A non-zero planned exit code makes it stop
after the first file and fail with that code, leaving a partial project as a broken run would.

A file named <program>#<n>.<kind> takes precedence for the n-th call (counted from 1) of that
program within the scenario, so a scenario can make a first attempt fail and a retry succeed.
The call number is also passed to scripts as KORL_FAKE_CALL.
"""
import fcntl
import json
import os
import sys

sys.dont_write_bytecode = True  # the fakes run from the source tree, which stays clean
from esp_generate import generate  # noqa: E402


def count_call(scenario, program):
    calls = os.path.join(scenario, ".calls")
    os.makedirs(calls, exist_ok=True)
    with open(os.path.join(calls, program), "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        n = len(f.read()) + 1
        f.write("x")
        return n


def pick(scenario, program, call, kind):
    for name in (f"{program}#{call}.{kind}", f"{program}.{kind}"):
        path = os.path.join(scenario, name)
        if os.path.isfile(path):
            return path
    return None


def main():
    program = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    log = os.environ.get("KORL_FAKE_LOG")
    if log:
        record = {
            "program": program,
            "args": args,
            "cwd": os.getcwd(),
            "env": dict(os.environ),
        }
        line = (json.dumps(record) + "\n").encode()
        with open(log, "ab") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            f.write(line)

    scenario = os.environ.get("KORL_FAKE_SCENARIO")
    if not scenario or not os.path.isdir(scenario):
        return generate(args, 0) if program == "esp-generate" else 0
    call = count_call(scenario, program)
    script = pick(scenario, program, call, "sh")
    if script:
        os.environ["KORL_FAKE_CALL"] = str(call)
        os.environ["KORL_FAKE_PROGRAM"] = program
        sys.stdout.flush()
        os.execv("/bin/bash", ["bash", script, *args])

    exit_code = 0
    path = pick(scenario, program, call, "exit")
    if path:
        with open(path) as f:
            exit_code = int(f.read().strip() or "0")
    if program == "esp-generate":
        code = generate(args, exit_code)
        if code:
            return code

    for kind, stream in (("stdout", sys.stdout.buffer), ("stderr", sys.stderr.buffer)):
        path = pick(scenario, program, call, kind)
        if path:
            with open(path, "rb") as f:
                stream.write(f.read())
            stream.flush()
    return exit_code


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        sys.exit(141)
