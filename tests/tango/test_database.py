"""BrenikMotion in a Tango control system: a Tango database (DataBaseds on a
MariaDB server the test starts with its own data folder, on loopback), two
servers on two simulated lines registered in it, and one client that moves
an axis on each by device name alone."""
import os
import secrets
import shutil
import subprocess

import pytest
import tango

from conftest import SERVER, free_port, stop_process, wait_for

DATABASE_SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
DATABASEDS = "/usr/lib/tango/DataBaseds"


def run(*args, **kwargs):
    return subprocess.run(args, check=True, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kwargs)


@pytest.fixture
def tango_host(tmp_path):
    """A Tango database of the test's own; its TANGO_HOST."""
    data, socket_path, mysql_port = tmp_path / "mysql", tmp_path / "mysql.sock", free_port()
    run(shutil.which("mariadb-install-db"), "--no-defaults", f"--datadir={data}", "--user=root",
        "--auth-root-authentication-method=socket", "--skip-test-db")
    processes = []
    log = open(tmp_path / "mariadbd.log", "w")
    processes.append(subprocess.Popen(
        ["/usr/sbin/mariadbd", "--no-defaults", f"--datadir={data}", f"--socket={socket_path}",
         f"--port={mysql_port}", "--bind-address=127.0.0.1", "--user=root", "--skip-name-resolve",
         f"--pid-file={tmp_path / 'mariadbd.pid'}"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT))
    try:
        mysql = [shutil.which("mariadb"), "--no-defaults", f"--socket={socket_path}", "--user=root"]
        wait_for(lambda: subprocess.run(mysql + ["-e", "SELECT 1"], capture_output=True).returncode == 0,
                 "MariaDB to start")
        password = secrets.token_hex(16)
        schema = open(DATABASE_SCHEMA).read()
        subprocess.run(mysql, check=True, capture_output=True, text=True, input=(
            "CREATE DATABASE tango; USE tango;\n" + schema +
            f"\nCREATE USER 'tango'@'127.0.0.1' IDENTIFIED BY '{password}';"
            "\nGRANT ALL PRIVILEGES ON tango.* TO 'tango'@'127.0.0.1';\n"))
        port = free_port()
        host = f"127.0.0.1:{port}"
        env = dict(os.environ, TANGO_HOST=host, MYSQL_HOST="127.0.0.1", MYSQL_TCP_PORT=str(mysql_port),
                   MYSQL_USER="tango", MYSQL_PASSWORD=password, MYSQL_DATABASE="tango")
        dblog = open(tmp_path / "databaseds.log", "w")
        processes.append(subprocess.Popen(
            [DATABASEDS, "2", "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}"], env=env,
            stdin=subprocess.DEVNULL, stdout=dblog, stderr=subprocess.STDOUT))
        os.environ["TANGO_HOST"] = host

        def answers():
            try:
                tango.Database().get_info()
                return True
            except tango.DevFailed:
                return False

        wait_for(answers, "the Tango database to answer")
        yield host
    finally:
        os.environ.pop("TANGO_HOST", None)
        for p in reversed(processes):
            stop_process(p)


def register(db, instance, devices, properties):
    for cls, name in devices:
        info = tango.DbDevInfo()
        info.server, info._class, info.name = f"BrenikMotion/{instance}", cls, name
        db.add_device(info)
    for name, props in properties.items():
        db.put_device_property(name, props)


def test_two_lines_in_one_database_each_axis_moved_by_name(tmp_path, tango_host, start_sim):
    db = tango.Database()
    sims, servers = {}, []
    try:
        for line in ("line1", "line2"):
            sim = sims[line] = start_sim(name=line)
            register(db, line,
                     [("BrenikLine", f"lab/{line}/line"), ("BrenikAxis", f"lab/{line}/x")],
                     {f"lab/{line}/line": {"Port": [sim.pty], "Timeout": ["300"]},
                      f"lab/{line}/x": {"Address": ["2"], "AxisNumber": ["2"]}})
            out = open(tmp_path / f"{line}.out", "w")
            # No endpoint given: the server listens on loopback by itself.
            servers.append(subprocess.Popen([SERVER, line], env=dict(os.environ, TANGO_HOST=tango_host),
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT))
        for line in sims:
            wait_for(lambda: "Ready to accept request" in (tmp_path / f"{line}.out").read_text(),
                     f"the server of {line}")
        targets = {"line1": 1234, "line2": -4321}
        for line, target in targets.items():
            axis = tango.DeviceProxy(f"lab/{line}/x")
            axis.set_source(tango.DevSource.DEV)
            assert axis.state() == tango.DevState.ON, axis.status()
            axis.Position = target
        for line, target in targets.items():
            axis = tango.DeviceProxy(f"lab/{line}/x")
            axis.set_source(tango.DevSource.DEV)
            wait_for(lambda: axis.state() == tango.DevState.ON, f"the axis of {line} to arrive")
            assert axis.Position == target
            # Each move went to its own line, to the drive its properties name.
            assert sims[line].sent(2, 0x28) and not sims[line].sent(1, 0x28)
            assert sims[line].command("position 2") == f"ok {target}"
        assert "lab/line1/x" in db.get_device_exported("lab/*").value_string
        # Given no endpoint, every port the servers listen on is on loopback.
        listening = subprocess.run(["ss", "-Hltnp"], check=True, capture_output=True, text=True).stdout
        for p in servers:
            own = [line.split()[3] for line in listening.splitlines() if f"pid={p.pid}," in line]
            assert own and all(a.startswith("127.0.0.1:") for a in own), own
    finally:
        for p in servers:
            stop_process(p)
