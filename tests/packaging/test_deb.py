"""Builds the Debian package, installs it on this machine, registers the service,
runs it as its system user, then removes and purges the package; checks that the
machine is left as it was. Runs as root only, one copy at a time on the machine."""
import contextlib
import fcntl
import os
import pwd
import grp
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

PACKAGE = "zandorplay"
ACCOUNT = "zandorplay"
LOCK_FILE = "/run/lock/zandorplay-packaging-test.lock" if os.path.isdir("/run/lock") \
    else "/tmp/zandorplay-packaging-test.lock"

BUILD = os.environ.get("ZANDORPLAY_BUILD_DIR", "")
DIR = os.environ.get("ZANDORPLAY_PACKAGE_DIR", "/opt/zandorplay")
UNIT = os.path.join(os.environ.get("ZANDORPLAY_SYSTEM_UNIT_DIR", "/lib/systemd/system"), "zandorplay.service")
DESKTOP = os.path.join(os.environ.get("ZANDORPLAY_APPLICATIONS_DIR", "/usr/share/applications"),
                       "zandorplaycfg.desktop")
ICON = os.path.join(os.environ.get("ZANDORPLAY_ICONS_DIR", "/usr/share/icons/hicolor/scalable/apps"),
                    "zandorplaycfg.svg")
VERSION = os.environ.get("ZANDORPLAY_VERSION", "")

SCM = "/var/lib/zandorplay"
RECORD = SCM + "/scm/ZandorPlay"
EVENT_SOURCE = "/etc/zandorplay/registry/SYSTEM/CurrentControlSet/Services/Eventlog/Application/ZandorPlay"
ADMIN_UNIT = "/etc/systemd/system/zandorplay.service"
SYSTEMD = os.path.isdir("/run/systemd/system")

# Every place the package, its scripts or its programs may write, deepest first:
# each one that was not there before the test must be gone after it.
TOUCHED = [
    DIR + "/ZandorPlaySvc.config", DIR + "/AudioDevicesFound.txt", DIR,
    RECORD, SCM + "/scm", SCM,
    EVENT_SOURCE, "/etc/zandorplay/registry", "/etc/zandorplay",
    UNIT, ADMIN_UNIT, "/etc/systemd/system/multi-user.target.wants/zandorplay.service",
    DESKTOP, ICON,
]


def run(*args, env=None, check=True, timeout=300):
    result = subprocess.run(list(args), capture_output=True, text=True, env=env, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited with {result.returncode}\n{result.stdout}{result.stderr}")
    return result


def clean_env(**extra):
    """This machine's environment without the overrides that point our programs
    elsewhere: the package is tested at the real places."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZANDORPLAY_")}
    env.update(extra)
    return env


def dpkg_status():
    result = run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", PACKAGE, check=False)
    return result.stdout.strip() if result.returncode == 0 else ""


def account_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def group_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def lexists(path):
    return os.path.lexists(path)


def wait_for(predicate, timeout_s=20):
    deadline = time.monotonic() + timeout_s
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.1)
    return predicate()


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def machine_lock(timeout_s=900):
    """One copy of this test at a time on the machine, whichever build tree runs it."""
    with open(LOCK_FILE, "a") as f:
        deadline = time.monotonic() + timeout_s
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"another packaging test holds {LOCK_FILE}; try again when it ends")
                time.sleep(1)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


class DebPackageTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package needs root")
        for tool in ("dpkg", "dpkg-deb", "cpack", "setpriv"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed")
        if dpkg_status():
            self.skipTest(f"the package {PACKAGE} is on this machine already ({dpkg_status()}); "
                          "remove it to run this test")
        if account_exists(ACCOUNT) or group_exists(ACCOUNT):
            self.skipTest(f"this machine has a user or group {ACCOUNT} already")
        if lexists(DIR):
            self.skipTest(f"{DIR} exists already (an install by hand?); remove it to run this test")
        self.work = tempfile.mkdtemp(prefix="zp-deb-")
        self.service = None

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_package_installs_runs_and_purges_clean(self):
        with machine_lock():
            existed = {p: lexists(p) for p in TOUCHED}
            try:
                deb = self.build_package()
                self.check_package_file(deb)
                run("dpkg", "-i", deb, env=clean_env())
                self.check_installed()
                self.check_unit_is_what_install_writes()
                self.install_service()
                self.run_service_as_its_account()
                self.uninstall_service()
                self.remove_then_purge(existed)
            finally:
                self.restore(existed)

    # -- steps

    def build_package(self):
        out = os.path.join(self.work, "package")
        result = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out,
                     timeout=900)
        arch = run("dpkg", "--print-architecture").stdout.strip()
        deb = os.path.join(out, f"{PACKAGE}_{VERSION}_{arch}.deb")
        self.assertTrue(os.path.isfile(deb), f"no {os.path.basename(deb)}:\n{result.stdout}")
        return deb

    def check_package_file(self, deb):
        listing = run("dpkg-deb", "-c", deb).stdout
        for path in (DIR + "/ZandorPlaySvc", DIR + "/ZandorPlayCfg", DIR + "/libmp3dec.so", DESKTOP, ICON, UNIT):
            self.assertIn("." + path + "\n", listing)
        depends = run("dpkg-deb", "-f", deb, "Depends").stdout
        # Found by dpkg-shlibdeps in the programs and the decoder library.
        for needed in ("libasound2", "libmpg123-0", "libflac12", "libqt6widgets6", "passwd"):
            self.assertIn(needed, depends)
        self.assertNotIn("mp3dec", depends)
        scripts = run("dpkg-deb", "-I", deb).stdout
        for script in ("postinst", "prerm", "postrm"):
            self.assertIn(script, scripts)

    def check_installed(self):
        for path in (DIR + "/ZandorPlaySvc", DIR + "/ZandorPlayCfg"):
            self.assertTrue(os.access(path, os.X_OK), path)
        for path in (DIR + "/libmp3dec.so", DESKTOP, ICON, UNIT):
            self.assertTrue(os.path.isfile(path), path)
        with open(DESKTOP) as f:
            self.assertIn(f"Exec={DIR}/ZandorPlayCfg\n", f.read())

        user = pwd.getpwnam(ACCOUNT)
        self.assertLess(user.pw_uid, 1000, "not a system user")
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, ACCOUNT)
        self.assertTrue(user.pw_shell.endswith("nologin"))
        groups = run("id", "-nG", ACCOUNT).stdout.split()
        for group in (ACCOUNT, "audio", "dialout"):
            self.assertIn(group, groups)

        st = os.stat(DIR)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, user.pw_gid, 0o1775))

    def check_unit_is_what_install_writes(self):
        """ZandorPlaySvc INSTALL on a systemd machine writes the very unit the package ships."""
        units = os.path.join(self.work, "units")
        fake = os.path.join(self.work, "fakebin")
        os.makedirs(units)
        os.makedirs(fake)
        with open(os.path.join(fake, "systemctl"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(fake, "systemctl"), 0o755)
        env = clean_env(ZANDORPLAY_INIT="systemd", ZANDORPLAY_SYSTEMD_UNIT_DIR=units,
                        ZANDORPLAY_REGISTRY_DIR=os.path.join(self.work, "registry"),
                        PATH=fake + ":" + os.environ["PATH"])
        run(DIR + "/ZandorPlaySvc", "INSTALL", "SILENT", env=env)
        with open(os.path.join(units, "zandorplay.service"), "rb") as written, open(UNIT, "rb") as shipped:
            self.assertEqual(written.read(), shipped.read())

    def install_service(self):
        result = run(DIR + "/ZandorPlaySvc", "INSTALL", "SILENT", env=clean_env())
        self.assertEqual(result.stdout, "")
        with open(EVENT_SOURCE + "/EventMessageFile") as f:
            self.assertEqual(f.read(), "string\n" + DIR + "/ZandorPlaySvc")
        if SYSTEMD:
            self.assertEqual(run("systemctl", "is-enabled", "zandorplay.service", check=False).stdout.strip(),
                             "enabled")
            with open(ADMIN_UNIT, "rb") as written, open(UNIT, "rb") as shipped:
                self.assertEqual(written.read(), shipped.read())
            return
        with open(RECORD + "/ImagePath") as f:
            self.assertEqual(f.read(), DIR + "/ZandorPlaySvc\n")
        with open(RECORD + "/ObjectName") as f:
            self.assertEqual(f.read(), ACCOUNT + "\n")
        st = os.stat(RECORD)
        self.assertEqual((st.st_uid, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)),
                         (0, ACCOUNT, 0o1775))

    def run_service_as_its_account(self):
        """The service as its system user reads the settings root wrote, writes the
        device list beside itself and its state in the service record, and cannot
        replace its own programs."""
        user = pwd.getpwnam(ACCOUNT)
        with open(DIR + "/ZandorPlaySvc.config", "w") as f:  # as the configuration program saves it
            f.write("[Player]\r\nMacAddress=00-1A-2B-3C-4D-5E\r\nPlaybackDeviceName=Virtual Output\r\n"
                    f"ServerAddress=127.0.0.1\r\nServerPort={closed_port()}\r\n")
        audio = os.path.join(self.work, "audio")
        os.makedirs(audio)
        os.chown(audio, user.pw_uid, user.pw_gid)
        os.chmod(self.work, 0o755)
        log = os.path.join(audio, "events.log")
        as_account = ["setpriv", f"--reuid={ACCOUNT}", f"--regid={ACCOUNT}", "--init-groups", "--"]
        env = clean_env(ZANDORPLAY_VIRTUAL_AUDIO=audio, ZANDORPLAY_ALSA_DEVICES="", ZANDORPLAY_EVENTLOG_FILE=log)

        self.service = subprocess.Popen(as_account + [DIR + "/ZandorPlaySvc"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        devices = DIR + "/AudioDevicesFound.txt"
        wait_for(lambda: os.path.exists(devices) or self.service.poll() is not None)
        self.assertIsNone(self.service.poll(), f"the service ended:\n{read(log)}")
        self.assertIn("The Zandor Play service was started.", read(log))
        with open(devices, "rb") as f:
            self.assertEqual(f.read(), b"Windows Default\r\nVirtual Output\r\n")
        self.assertEqual(os.stat(devices).st_uid, user.pw_uid)
        if not SYSTEMD:
            self.assertTrue(wait_for(lambda: read(RECORD + "/State") == "4\n"), read(RECORD + "/State"))
            self.assertEqual(read(RECORD + "/Pid"), f"{self.service.pid}\n")

        replaced = run(*as_account, "sh", "-c",
                       f"cp {DIR}/ZandorPlaySvc {DIR}/x.new && mv -f {DIR}/x.new {DIR}/ZandorPlaySvc", check=False)
        with contextlib.suppress(FileNotFoundError):
            os.remove(DIR + "/x.new")
        self.assertNotEqual(replaced.returncode, 0, "the service's user could replace the service program")
        self.assertEqual(os.stat(DIR + "/ZandorPlaySvc").st_uid, 0)

        self.service.send_signal(signal.SIGTERM)
        _, err = self.service.communicate(timeout=20)
        self.assertEqual(self.service.returncode, 0, err.decode())
        self.service = None
        self.assertIn("The ZANDOR player service was stopped.", read(log))
        if not SYSTEMD:
            self.assertEqual(read(RECORD + "/State"), "1\n")

    def uninstall_service(self):
        run(DIR + "/ZandorPlaySvc", "UNINSTALL", "SILENT", env=clean_env())
        self.assertFalse(lexists(RECORD))
        self.assertFalse(lexists(EVENT_SOURCE))
        self.assertFalse(lexists(ADMIN_UNIT))

    def remove_then_purge(self, existed):
        run("dpkg", "--remove", PACKAGE, env=clean_env())
        self.assertEqual(dpkg_status(), "rc")
        for path in (DIR + "/ZandorPlaySvc", DIR + "/ZandorPlayCfg", DIR + "/libmp3dec.so", DESKTOP, ICON, UNIT,
                     SCM, "/etc/zandorplay/registry"):
            self.assertFalse(lexists(path), f"{path} is left after the removal")
        # A removal keeps the settings (and the user that may own files).
        self.assertTrue(os.path.isfile(DIR + "/ZandorPlaySvc.config"))
        self.assertTrue(account_exists(ACCOUNT))

        run("dpkg", "--purge", PACKAGE, env=clean_env())
        self.assertEqual(dpkg_status(), "")
        self.assertFalse(account_exists(ACCOUNT))
        self.assertFalse(group_exists(ACCOUNT))
        for path, was in existed.items():
            if not was:
                self.assertFalse(lexists(path), f"{path} is left after the purge")

    # -- whatever happened, the machine as it was

    def restore(self, existed):
        if self.service is not None:
            if self.service.poll() is None:
                self.service.kill()
            self.service.communicate()
        if dpkg_status() and run("dpkg", "--purge", PACKAGE, env=clean_env(), check=False).returncode != 0:
            # A maintainer script that fails keeps the package in dpkg's
            # database; without its removal scripts the purge goes through.
            for script in ("prerm", "postrm"):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(f"/var/lib/dpkg/info/{PACKAGE}.{script}")
            run("dpkg", "--purge", PACKAGE, env=clean_env(), check=False)
        for path, was in existed.items():
            if was or not lexists(path):
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                os.remove(path)
        if account_exists(ACCOUNT):
            run("userdel", ACCOUNT, check=False)
        if group_exists(ACCOUNT):
            run("groupdel", ACCOUNT, check=False)


if __name__ == "__main__":
    unittest.main()
