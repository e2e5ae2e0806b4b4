#!/usr/bin/python3
"""CPU time per WordPress front page, split by process, for each side of the
benchmark's wordpress group.

Every side serves the same installation (bench.py's private MariaDB) at
concurrency 10 with keep-alive. After a warm-up that lasts until the
throughput stops rising, the user and system CPU time of every process of the
side's tree (and of MariaDB) is read from /proc before and after a measured
wrk run and divided by wrk's request count. CPU time per request is what the
pinned server core spends on a page, so it hardly depends on outside load,
unlike the request rate.

Sides:
  corvane-phpfcgi     Corvane, PHPFCGI: 10 php-cgi processes, each started alone
  nginx-php-fpm       nginx + php-fpm (pm static, 10 children forked from one master)
  nginx-php-cgi-solo  nginx + 10 php-cgi processes, each started alone (one
                      socket each, nginx balancing over them): php-cgi as
                      Corvane runs it, behind nginx
  nginx-php-cgi-solo-N  the same with N processes (fewer separate caches)
  nginx-php-cgi-fork  nginx + one php-cgi master with PHP_FCGI_CHILDREN=10
                      (children forked from it, one shared opcode cache)
  corvane-phpbuildin  Corvane, PHPBuildIn: 10 engine processes
  apache-mod-php      Apache prefork + mod_php

Also prints, per PHP process, what opcache_get_status() tells (a probe script
asked repeatedly so that it reaches most processes).

  bench/wp_cpu.py [--sides a,b,...] [--duration 20] [--strace]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402

PROBE_PHP = """<?php
header('Content-Type: application/json');
$s = function_exists('opcache_get_status') ? opcache_get_status(false) : false;
$keys = ['opcache.enable', 'opcache.memory_consumption', 'opcache.interned_strings_buffer',
         'opcache.max_accelerated_files', 'opcache.revalidate_freq', 'opcache.validate_timestamps',
         'opcache.jit', 'opcache.jit_buffer_size', 'realpath_cache_size', 'memory_limit'];
$ini = [];
foreach ($keys as $k) $ini[$k] = ini_get($k);
echo json_encode(['pid' => getmypid(), 'sapi' => PHP_SAPI, 'ini' => $ini,
    'ini_file' => php_ini_loaded_file(),
    'enabled' => $s ? $s['opcache_enabled'] : false,
    'full' => $s ? $s['cache_full'] : null,
    'used_mib' => $s ? round($s['memory_usage']['used_memory'] / 1048576, 1) : null,
    'free_mib' => $s ? round($s['memory_usage']['free_memory'] / 1048576, 1) : null,
    'scripts' => $s ? $s['opcache_statistics']['num_cached_scripts'] : null,
    'hits' => $s ? $s['opcache_statistics']['hits'] : null,
    'misses' => $s ? $s['opcache_statistics']['misses'] : null,
    'interned_used_mib' => $s ? round($s['interned_strings_usage']['used_memory'] / 1048576, 1) : null,
    'interned_free_mib' => $s ? round($s['interned_strings_usage']['free_memory'] / 1048576, 1) : null]);
"""

CLK_TCK = os.sysconf("SC_CLK_TCK")


def counters(pid):
    """(utime, stime, minor faults, voluntary and involuntary context
    switches) of a process (all its threads), or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
        switches = [0, 0]
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    switches[0] = int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches:"):
                    switches[1] = int(line.split()[1])
    except OSError:
        return None
    fields = data[data.rindex(")") + 2:].split()
    return (int(fields[11]), int(fields[12]), int(fields[7]), switches[0], switches[1])


def snapshot(groups):
    """{part: {pid: counters}} for every part of a side."""
    return {part: {pid: counters(pid) for pid in pids()} for part, pids in groups.items()}


def delta(before, after, index):
    total = 0
    for pid, now in after.items():
        if now is not None:
            total += now[index] - (before.get(pid) or (0, 0, 0, 0, 0))[index]
    return total


def cpu_ms(before, after):
    return (delta(before, after, 0) + delta(before, after, 1)) * 1000.0 / CLK_TCK


class Sides:
    def __init__(self, bench):
        self.bench = bench
        self.work = bench.work

    def corvane(self, handler):
        servers, port = self.bench.start_corvane(handler, self.bench.opts.threads)
        root = servers[0]

        def server_pids():
            # taskset execs corvane_cmd: the root is the server itself
            return [root.pid]

        def php_pids():
            return [p for p in root.note_tree() if p != root.pid]
        return servers, port, {"web server": server_pids, "PHP": php_pids}

    def nginx_php_fpm(self):
        servers, port = self.bench.start_nginx_php_fpm()
        nginx, fpm = servers
        return servers, port, {"web server": nginx.note_tree, "PHP": fpm.note_tree}

    def nginx_with_upstream(self, sockets):
        """nginx in front of FastCGI servers on the given sockets, round-robin."""
        port = B.free_port()
        conf, prefix = self.bench.nginx_conf(port, "php_upstream")
        with open(conf) as f:
            text = f.read()
        text = text.replace("fastcgi_pass unix:php_upstream;", "fastcgi_pass php_upstream;")
        upstream = "  upstream php_upstream {\n" + "".join(
            "    server unix:%s;\n" % s for s in sockets) + "  }\n"
        text = text.replace("  server {", upstream + "  server {", 1)
        with open(conf, "w") as f:
            f.write(text)
        nginx = self.bench.start("nginx", ["nginx", "-p", prefix + "/", "-e", prefix + "/error.log", "-c", conf])
        return nginx, port

    def php_cgi(self, name, socket_path, children):
        if os.path.exists(socket_path):
            os.remove(socket_path)  # left by an earlier round
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PHP_FCGI_MAX_REQUESTS": "0"}
        if children:
            env["PHP_FCGI_CHILDREN"] = str(children)
        proc = self.bench.start(name, ["php-cgi", "-c", os.path.join(self.bench.php_dir, "php.ini"),
                                       "-b", socket_path], env=env)
        deadline = time.monotonic() + 10
        while not os.path.exists(socket_path) and time.monotonic() < deadline:
            time.sleep(0.05)
        os.chmod(socket_path, 0o666)  # nginx's worker runs as www-data
        return proc

    def nginx_php_cgi_solo(self, count):
        sockets = [os.path.join(self.work, "php-cgi-%d.sock" % i) for i in range(count)]
        cgis = [self.php_cgi("php-cgi-%d" % i, s, 0) for i, s in enumerate(sockets)]
        nginx, port = self.nginx_with_upstream(sockets)

        def php_pids():
            return [p for c in cgis for p in c.note_tree()]
        return [nginx] + cgis, port, {"web server": nginx.note_tree, "PHP": php_pids}

    def nginx_php_cgi_fork(self):
        socket_path = os.path.join(self.work, "php-cgi-fork.sock")
        cgi = self.php_cgi("php-cgi-fork", socket_path, self.bench.opts.php_processes)
        nginx, port = self.nginx_with_upstream([socket_path])
        return [nginx, cgi], port, {"web server": nginx.note_tree, "PHP": cgi.note_tree}

    def apache(self):
        servers, port = self.bench.start_apache()
        return servers, port, {"web server + PHP": servers[0].note_tree}

    def start(self, side):
        if side.startswith("nginx-php-cgi-solo-"):
            return self.nginx_php_cgi_solo(int(side.rsplit("-", 1)[1]))
        return {"corvane-phpfcgi": lambda: self.corvane("PHPFCGI"),
                "nginx-php-fpm": self.nginx_php_fpm,
                "nginx-php-cgi-solo": lambda: self.nginx_php_cgi_solo(self.bench.opts.php_processes),
                "nginx-php-cgi-fork": self.nginx_php_cgi_fork,
                "corvane-phpbuildin": lambda: self.corvane("PHPBuildIn"),
                "apache-mod-php": self.apache}[side]()


def probe_opcache(port, asks):
    seen = {}
    for _ in range(asks):
        try:
            status, body = B.fetch(port, "/opcache-probe.php")
            info = json.loads(body)
            seen[info["pid"]] = info
        except (OSError, ValueError, KeyError):
            continue
    return seen


def strace_counts(bench, pids, port, seconds):
    """System calls of the given processes during a short wrk run, per request."""
    flat = []
    for pid in pids:
        try:
            for tid in os.listdir("/proc/%d/task" % pid):
                flat += ["-p", tid]
        except OSError:
            pass
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", os.path.join(bench.work, "strace.txt")] + flat,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(1.5)
    result = B.run_wrk(bench.opts, port, "/wp/", 10, True, seconds)
    tracer.send_signal(2)
    tracer.wait(30)
    with open(os.path.join(bench.work, "strace.txt")) as f:
        text = f.read()
    return result.requests, text


def measure(bench, sides, side, duration, strace):
    servers, port, parts = sides.start(side)
    try:
        if not servers[0].wait_listening(port):
            return {"failure": "did not start: " + servers[0].output_tail()}
        case = B.Case("wordpress-phpfcgi", "wp", "/wp/", B.WORDPRESS_MARK, 10, True, 1.0, contains=True)
        problem = B.check_answers(port, [case])
        if problem:
            return {"failure": problem}
        B.warm_up(bench, servers, port, case)
        db = [s for s in bench.running if s.name == "mariadb"][0]
        parts = dict(parts)
        parts["MariaDB"] = db.note_tree
        before = snapshot(parts)
        wall = time.monotonic()
        result = B.run_wrk(bench.opts, port, "/wp/", 10, True, duration)
        wall = time.monotonic() - wall
        after = snapshot(parts)
        out = {"requests": result.requests, "rps": result.rps, "errors": result.socket_errors + result.bad_status,
               "processes": {p: len(v) for p, v in after.items()}}
        n = max(1, result.requests)
        for part in parts:
            b, a = before[part], after[part]
            out[part] = round(cpu_ms(b, a) / n, 2)
            out[part + " user/sys ms"] = "%.2f/%.2f" % (delta(b, a, 0) * 1000.0 / CLK_TCK / n,
                                                       delta(b, a, 1) * 1000.0 / CLK_TCK / n)
            out[part + " minflt"] = round(delta(b, a, 2) / n, 1)
            out[part + " ctxsw vol/invol"] = "%.1f/%.1f" % (delta(b, a, 3) / n, delta(b, a, 4) / n)
        out["core busy %"] = 100.0 * sum(cpu_ms(before[p], after[p]) for p in parts if p != "MariaDB") / 1000 / wall
        out["opcache"] = probe_opcache(port, 60)
        if strace:
            pids = [p for part, f in parts.items() if part != "MariaDB" for p in f()]
            out["strace"] = strace_counts(bench, pids, port, 3)
        return out
    finally:
        for s in servers:
            if s in bench.running:
                bench.stop(s)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sides", default="corvane-phpfcgi,nginx-php-fpm,nginx-php-cgi-solo,nginx-php-cgi-fork,"
                                           "corvane-phpbuildin,apache-mod-php")
    parser.add_argument("--duration", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=1, help="measure every side this many times, interleaved")
    parser.add_argument("--strace", action="store_true", help="also count system calls (3 s run)")
    args = parser.parse_args()
    sys.argv = [sys.argv[0], "--groups", "wordpress", "--concurrency", "10", "--php-processes", "10",
                "--threads", "10", "--no-held", "--warmup", "3"]
    opts = B.parse_args()
    for sig in (B.signal.SIGINT, B.signal.SIGTERM, B.signal.SIGHUP):
        B.signal.signal(sig, B.raise_exit)
    bench = B.Bench(opts)
    B.log("work directory " + bench.work)
    try:
        bench.make_wordpress()
        B.Bench.write(os.path.join(bench.docroot, "opcache-probe.php"), PROBE_PHP.encode())
        sides = Sides(bench)
        for rnd in range(args.rounds):
            for side in args.sides.split(","):
                B.log("%s (round %d)" % (side, rnd + 1))
                out = measure(bench, sides, side, args.duration, args.strace)
                opc = out.pop("opcache", {})
                st = out.pop("strace", None)
                print(side, json.dumps(out), flush=True)
                if opc:
                    first = next(iter(opc.values()))
                    print("   php: sapi %s, ini %s, %s" % (first["sapi"], first["ini_file"], json.dumps(first["ini"])))
                for pid, info in sorted(opc.items()):
                    print("   opcache pid %d: enabled %s full %s used %s MiB free %s MiB scripts %s hits %s "
                          "misses %s interned used %s free %s MiB" % (
                              pid, info["enabled"], info["full"], info["used_mib"], info["free_mib"],
                              info["scripts"], info["hits"], info["misses"], info["interned_used_mib"],
                              info["interned_free_mib"]), flush=True)
                if st:
                    print("   strace requests=%d" % st[0])
                    print("\n".join("   " + l for l in st[1].splitlines()[:25]), flush=True)
    finally:
        bench.stop_all()
        shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    main()
