#!/usr/bin/env python3
"""What the stand-in systemctl and sv do beyond recording: start, restart and stop a service for real.

    service.py systemd|runit start|restart|stop NAME [--no-block]

The command comes from the service definition the host has: the unit's ExecStart (systemd,
/etc/systemd/system/NAME.service, with its EnvironmentFile entries) or the last `exec` line of the
runit run script (/etc/runit/sv/NAME/run). Without a definition, the k3s service runs
/usr/local/bin/k3s server when that file exists; anything else is only recorded, as before.

The service runs detached, its output appended to $SW_STANDIN_STATE/NAME.log (default
/run/sw-standin). A start returns once the service says READY=1 on its NOTIFY_SOCKET (systemd's
Type=notify; the same signal stands for runit's readiness check here), or fails when it dies first or
the unit's TimeoutStartSec passes (0 or infinity: it waits for ever, as systemd does; without the line,
$SW_STANDIN_START_TIMEOUT or 120 s). With --no-block (systemctl's) a start returns once the service is
started: systemd returns once the job is queued.
A stop sends SIGTERM to the main process only (K3s's units use KillMode=process: its containers
outlive it) and waits for it, then SIGKILL; runit then runs the service's finish script.
ExecStartPre lines are not run: they load kernel modules of the real host.

Only inside a test sandbox: without /run/sablewire-test-sandbox (which the sandbox writes) nothing is
started or stopped, and a start runs only an executable that lies, links resolved, in one of the
directories that file lists. Run on the bare host, a stand-in would otherwise start the host's own
/usr/local/bin/k3s, or signal whatever process now has a recorded pid.
"""

import os
import shlex
import signal
import socket
import subprocess
import sys
import time

STATE = os.environ.get("SW_STANDIN_STATE", "/run/sw-standin")
START_LIMIT = float(os.environ.get("SW_STANDIN_START_TIMEOUT", "120"))
STOP_LIMIT = float(os.environ.get("SW_STANDIN_STOP_TIMEOUT", "90"))
SANDBOX_MARKER = "/run/sablewire-test-sandbox"


def sandbox_dirs():
    """The directories whose executables may be started; None outside a test sandbox."""
    try:
        with open(SANDBOX_MARKER) as f:
            return [line.strip().rstrip("/") for line in f if line.strip().startswith("/")]
    except OSError:
        return None


def refuse(manager, verb, name, why):
    tool = "systemctl" if manager == "systemd" else "sv"
    print(f"stand-in {tool}: refusing to {verb} {name}: {why}", file=sys.stderr)
    return 1


def outside_sandbox(executable):
    """Why `executable` may not be started, or None when it lies in the sandbox's own directories."""
    dirs = sandbox_dirs()
    if dirs is None:
        return f"not in a test sandbox (no {SANDBOX_MARKER})"
    real = os.path.realpath(executable)
    if any(real.startswith(d + "/") for d in dirs):
        return None
    return f"{real} is not in the sandbox's own directories"


def unit_lines(path):
    """The unit's lines with backslash continuations joined."""
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    return [line.strip() for line in text.splitlines()]


def env_file(path):
    env = {}
    try:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#") or "=" not in line:
                    continue
                k, v = line.split("=", 1)
                env[k.strip()] = " ".join(shlex.split(v)) if v.strip() else ""
    except OSError:
        pass
    return env


def start_limit(value):
    """Seconds a start may wait for readiness; None for no limit (systemd's 0 and infinity)."""
    value = value.strip()
    if value in ("0", "infinity"):
        return None
    try:
        return float(value.rstrip("s"))
    except ValueError:
        return START_LIMIT


def definition(manager, name):
    """(argv, extra environment, wait for readiness, definition file, start limit) or None when nothing
    is defined."""
    if manager == "systemd":
        unit = f"/etc/systemd/system/{name}.service"
        if os.path.exists(unit):
            argv, env, notify, limit = None, {}, False, START_LIMIT
            for line in unit_lines(unit):
                if line.startswith("ExecStart="):
                    argv = shlex.split(line[len("ExecStart="):].lstrip("-@"))
                elif line.startswith("EnvironmentFile="):
                    env.update(env_file(line[len("EnvironmentFile="):].lstrip("-")))
                elif line.startswith("Type="):
                    notify = line[len("Type="):] == "notify"
                elif line.startswith("TimeoutStartSec="):
                    limit = start_limit(line[len("TimeoutStartSec="):])
            return argv or [], env, notify, unit, limit
    else:
        run = f"/etc/runit/sv/{name}/run"
        if os.path.exists(run):
            argv = []
            for line in unit_lines(run):
                if line.startswith("exec "):
                    argv = shlex.split(line[len("exec "):])
            return argv, {}, True, run, START_LIMIT
    if name == "k3s" and os.path.exists("/usr/local/bin/k3s"):
        return ["/usr/local/bin/k3s", "server"], {}, True, None, START_LIMIT
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def running_pid(name):
    try:
        with open(os.path.join(STATE, name + ".pid")) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return pid if alive(pid) else None


def failed(manager, name, why):
    if manager == "systemd":
        print(f"Job for {name}.service failed because the control process exited with error code.\n"
              f'See "systemctl status {name}.service" and "journalctl -xeu {name}.service" for details.',
              file=sys.stderr)
    else:
        print(f"fail: {name}: {why}", file=sys.stderr)
    return 1


def start(manager, name, block=True):
    found = definition(manager, name)
    if found is None:
        return 0
    if running_pid(name):
        return 0
    argv, extra, notify, _, limit = found
    if not argv or not os.access(argv[0], os.X_OK):
        return failed(manager, name, f"cannot run {argv[0] if argv else 'an empty command'}")
    why = outside_sandbox(argv[0])
    if why:
        return refuse(manager, "start", name, why)
    os.makedirs(STATE, exist_ok=True)
    sock_path = os.path.join(STATE, name + ".notify")
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sock_path)
    env = dict(os.environ, **extra, NOTIFY_SOCKET=sock_path)
    with open(os.path.join(STATE, name + ".log"), "ab") as log:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True, close_fds=True)
    with open(os.path.join(STATE, name + ".pid"), "w") as f:
        f.write(f"{proc.pid}\n")
    if not notify or not block:
        return 0
    deadline = None if limit is None else time.time() + limit
    sock.settimeout(0.1)
    while deadline is None or time.time() < deadline:
        try:
            if b"READY=1" in sock.recv(4096):
                return 0
        except socket.timeout:
            pass
        if proc.poll() is not None:
            return failed(manager, name, f"exited with status {proc.returncode}")
    return failed(manager, name, "timed out waiting for the service to be ready")


def stop(manager, name):
    found = definition(manager, name)
    pid = running_pid(name)
    if pid and sandbox_dirs() is None:
        return refuse(manager, "stop", name, f"not in a test sandbox (no {SANDBOX_MARKER})")
    if pid:
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + STOP_LIMIT
        while alive(pid) and time.time() < deadline:
            time.sleep(0.05)
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
            while alive(pid):
                time.sleep(0.05)
    if pid and manager == "runit" and found and found[3]:
        finish = os.path.join(os.path.dirname(found[3]), "finish")
        if os.access(finish, os.X_OK):
            with open(os.path.join(STATE, name + ".log"), "ab") as log:
                subprocess.run([finish], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    return 0


def main():
    manager, verb, name = sys.argv[1], sys.argv[2], sys.argv[3]
    block = "--no-block" not in sys.argv[4:]
    if name.endswith(".service"):
        name = name[:-len(".service")]
    if verb == "start":
        return start(manager, name, block)
    if verb == "restart":
        stop(manager, name)
        return start(manager, name, block)
    if verb == "stop":
        return stop(manager, name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
