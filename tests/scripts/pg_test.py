#!/usr/bin/env python3
"""Where scripts/pg keeps a private cluster: a world's cluster in a place that outlasts a reboot (never the
temporary folder), also when the build folder is out of the postgres user's reach or too deep for a socket
name; the tests' throwaway cluster may stay in the temporary folder; a world left there by an earlier
version moves out at its next start, with what it holds."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

PG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "pg")
IS_ROOT = os.geteuid() == 0
TMP = os.path.realpath(os.environ.get("TMPDIR", "/tmp"))


def pg(*args, env=None):
    done = subprocess.run([PG, *args], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise AssertionError(f"scripts/pg {' '.join(args)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout.strip(), done.stderr.strip()


def sql(url, statement):
    done = subprocess.run(["psql", "-qAt", url, "-c", statement], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"psql failed: {done.stderr}")
    return done.stdout.strip()


@unittest.skipUnless(glob.glob("/usr/lib/postgresql/*/bin/initdb") and shutil.which("psql"), "PostgreSQL is not installed")
class ClusterPlace(unittest.TestCase):
    def setUp(self):
        # The test's folders: one in the temporary folder that only root may enter, and a data folder of
        # the user's own when the test does not run as root.
        self.top = tempfile.mkdtemp(prefix="fobbles-pg-test.")
        os.chmod(self.top, 0o700)
        self.env = dict(os.environ)
        if not IS_ROOT:
            self.env["XDG_DATA_HOME"] = os.path.join(self.top, "data-home")
        self.build_folders = []

    def tearDown(self):
        for folder in self.build_folders:
            subprocess.run([PG, "stop", folder], capture_output=True, env=self.env)
            where = subprocess.run([PG, "where", folder], capture_output=True, text=True, env=self.env).stdout.strip()
            if where and not where.startswith(self.top):
                shutil.rmtree(where, ignore_errors=True)
        shutil.rmtree(self.top, ignore_errors=True)

    def build_folder(self, *parts, reachable):
        folder = os.path.join(self.top, *parts)
        os.makedirs(folder)
        if reachable:
            # Every folder up to it open to the postgres user.
            path = folder
            while path != "/" and path.startswith(self.top):
                os.chmod(path, 0o755)
                path = os.path.dirname(path)
        self.build_folders.append(folder)
        return folder

    def expected_durable_root(self):
        if IS_ROOT:
            home = subprocess.run(["getent", "passwd", "postgres"], capture_output=True, text=True).stdout.split(":")[5]
            return os.path.join(home, "fobbles")
        return os.path.join(self.env["XDG_DATA_HOME"], "fobbles", "pg")

    def assert_durable(self, folder):
        where, _ = pg("where", folder, env=self.env)
        self.assertTrue(where.startswith(self.expected_durable_root() + "/"), where)
        self.assertFalse(os.path.realpath(where).startswith(TMP + "/"), where)
        self.assertFalse(where.startswith(folder), where)
        return where

    def test_a_worlds_cluster_outside_the_build_folder_lives_in_a_durable_place_and_keeps_what_it_holds(self):
        cases = [("a folder too deep for a socket name", ("d" * 40, "e" * 30, "build", "pg"), True)]
        if IS_ROOT:
            cases.insert(0, ("a folder out of the postgres user's reach", ("build", "pg"), False))
        for what, parts, reachable in cases:
            with self.subTest(what):
                folder = self.build_folder(what.split()[1], *parts, reachable=reachable)
                url, _ = pg("start", folder, env=self.env)
                where = self.assert_durable(folder)
                with open(os.path.join(folder, "location")) as recorded:
                    self.assertEqual(where, recorded.read().strip())
                self.assertLessEqual(len(url.split("host=")[1].split("&")[0]) + len("/.s.PGSQL.65535"), 107)
                sql(url, "CREATE TABLE kept (x int); INSERT INTO kept VALUES (42)")
                pg("stop", folder, env=self.env)
                url, _ = pg("start", folder, env=self.env)
                self.assertEqual("42", sql(url, "SELECT x FROM kept"))
                self.assertEqual(where, pg("where", folder, env=self.env)[0])

    def test_a_throwaway_cluster_may_stay_in_the_temporary_folder_and_a_world_left_there_moves_out_at_its_next_start(self):
        # Out of reach as root; too deep otherwise.
        parts = ("build", "pg") if IS_ROOT else ("f" * 70, "pg")
        folder = self.build_folder("throwaway", *parts, reachable=not IS_ROOT)
        url, _ = pg("start", folder, "--throwaway", env=self.env)
        old, _ = pg("where", folder, env=self.env)
        self.assertTrue(os.path.realpath(old).startswith(TMP + "/"), old)
        # A world an earlier version put there: started as a world's cluster, it moves, with its rows.
        sql(url, "CREATE TABLE kept (x int); INSERT INTO kept VALUES (7)")
        pg("stop", folder, env=self.env)
        url, said = pg("start", folder, env=self.env)
        where = self.assert_durable(folder)
        self.assertIn("out of the temporary folder, to " + where, said)
        self.assertFalse(os.path.exists(old))
        self.assertEqual("7", sql(url, "SELECT x FROM kept"))


if __name__ == "__main__":
    unittest.main()
