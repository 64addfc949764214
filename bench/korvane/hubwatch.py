# The hub's resident memory and threads as the benchmarks sample them, and a watchdog that ends
# the hub past a cap.
import os, signal, threading, time


def status(pid, key):
    """A number of /proc/PID/status (kB for memory), 0 once the process is gone."""
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(key):
                return int(line.split()[1])
    except OSError:
        return 0
    return 0


def rss(pid):
    return status(pid, "VmRSS:") // 1024


class Watch:
    """Samples the hub's resident memory and threads every 50 ms; ends the hub past cap_mb."""
    def __init__(self, pid, cap_mb):
        self.pid, self.cap_mb = pid, cap_mb
        self.peak = self.threads = 0
        self.killed = False
        self.stop = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()
    def run(self):
        while not self.stop:
            r = rss(self.pid)
            self.peak = max(self.peak, r)
            self.threads = max(self.threads, status(self.pid, "Threads:"))
            if r > self.cap_mb and not self.killed:
                self.killed = True
                os.kill(self.pid, signal.SIGKILL)
                print(f"   watchdog: the hub passed {self.cap_mb} MB and was ended", flush=True)
            time.sleep(0.05)
    def end(self):
        self.stop = True
        self.t.join()
