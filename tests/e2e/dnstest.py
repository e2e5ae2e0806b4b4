"""Helpers of the DNS end-to-end tests: a Corvane server with the DNS service
on a free loopback port, queries through dnspython and dig, raw datagrams,
and a dnsmasq upstream started as a child process."""

import os
import shutil
import socket
import subprocess
import threading
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype

import harness

HOST = "127.0.0.1"


def free_dns_port():
    """A port free for both UDP and TCP on the loopback address."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind((HOST, 0))
            port = udp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                try:
                    tcp.bind((HOST, port))
                except OSError:
                    continue
                return port
    raise AssertionError("no free port for UDP and TCP")


def start_dns_server(server, records=None, port=None, args=(), **keys):
    """Configures and starts server with the DNS service; returns its port."""
    port = port or free_dns_port()
    settings = {"dnsServerIP": HOST, "dnsPort": port, "dnsForwardTo": "false", "enableDNSCache": "true",
                "dnsServerThreads": 3, "defaultTTL": 1234, "dnsCheckInterval": 1}
    settings.update(keys)
    server.configure(dns=settings)
    while server.http_port == port:  # the HTTP port is chosen on its own: keep them apart
        server.configure(dns=settings)
    if records is not None:
        server.write_file("cfg/dnsrecord.txt", records)
    server.start("--with-dns-server", *args)
    server.wait_for_log("status.log", "Start DNS-Server: Host=%s, Port=%d" % (settings["dnsServerIP"], port))
    return port


def local_host_name():
    """The name under which the service knows this machine: the host name and
    the domain of /etc/resolv.conf ("domain", else the first "search" name)."""
    domain = search = ""
    try:
        with open("/etc/resolv.conf") as f:
            for line in f:
                words = line.split()
                if len(words) >= 2 and words[0] == "domain":
                    domain = words[1]
                elif len(words) >= 2 and words[0] == "search" and not search:
                    search = words[1]
    except OSError:
        pass
    domain = (domain or search).lower()
    if domain and not domain.endswith("."):
        domain += "."
    return socket.gethostname().lower() + "." + domain


def query(port, name, rdtype="A", rdclass="IN", tcp=False, timeout=5.0):
    """One question; a truncated UDP answer is returned as it came (TC set)."""
    message = dns.message.make_query(name, rdtype, rdclass)
    if tcp:
        return dns.query.tcp(message, HOST, port=port, timeout=timeout)
    return dns.query.udp(message, HOST, port=port, timeout=timeout)


def answers(response, rdtype=None):
    """The answer records as (name, type, ttl, text) tuples."""
    out = []
    for rrset in response.answer:
        if rdtype is not None and rrset.rdtype != dns.rdatatype.from_text(rdtype):
            continue
        for rdata in rrset:
            out.append((rrset.name.to_text(), dns.rdatatype.to_text(rrset.rdtype), rrset.ttl, rdata.to_text()))
    return out


def dig(port, *args):
    """dig's output for the arguments (short timeouts, one try)."""
    result = subprocess.run(["dig", "@" + HOST, "-p", str(port), "+time=2", "+tries=1"] + list(args),
                            capture_output=True, text=True, timeout=30)
    return result.stdout


def send_raw(port, data, timeout=0.7):
    """Sends one datagram; returns the reply or None when none comes in time."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(data, (HOST, port))
        try:
            return s.recv(65535)
        except socket.timeout:
            return None


class ScriptedUpstream:
    """A UDP name server of the test's own on a free loopback port: each
    question goes to answer(query), whose message (or None: silence) is sent
    back. Subclasses say what to answer."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((HOST, 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def answer(self, query):
        raise NotImplementedError

    def _serve(self):
        while not self.stopped:
            try:
                data, client = self.socket.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            response = self.answer(dns.message.from_wire(data))
            if response is not None:
                self.socket.sendto(response.to_wire(), client)

    def stop(self):
        self.stopped = True
        self.thread.join(timeout=5)
        self.socket.close()


class Dnsmasq:
    """A dnsmasq upstream of our own on a free loopback port, answering the
    given --address rules, without system files."""

    def __init__(self, addresses, ttl=300):
        if shutil.which("dnsmasq") is None and not os.path.exists("/usr/sbin/dnsmasq"):
            raise AssertionError("dnsmasq is not installed (scripts/setup.sh installs dnsmasq-base)")
        self.port = free_dns_port()
        program = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
        command = [program, "--no-daemon", "--port=%d" % self.port, "--listen-address=" + HOST, "--bind-interfaces",
                   "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=", "--local-ttl=%d" % ttl]
        command += ["--address=%s" % rule for rule in addresses]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        harness.wait_until(self._answers, timeout=10, message="dnsmasq to answer")

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError("dnsmasq ended with code %s" % self.process.returncode)
        try:
            query(self.port, "probe.invalid.", timeout=0.3)
            return True
        except Exception:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
