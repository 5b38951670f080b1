"""Where `quindor classify --dask` runs, and how large its blocks are.

`--dask local:N[:MEMORY]` starts N local worker processes, each limited to
MEMORY (Dask's byte sizes: "500MB", "2GiB"; by default an even share of the
machine's memory).  They share the threads the run may use: the quindor
program's `--threads` (handed on as QUINDOR_THREADS) or else the CPUs this
process may run on (its affinity, as `taskset` sets it, not the machine's
count), one Dask thread per worker and the rest to its plug-in calls.  The
worker processes inherit the affinity.  Any other value is a scheduler's
address, whose workers keep their own settings.

The block size comes from the workers: each thread of a worker holds a few
blocks at once, and a worker pauses once its process nears its
memory limit, so the blocks are cut to a share of the smallest worker's
room per thread.
"""

import os

# A block of at most this many bytes per task: larger ones gain nothing,
# and the C library maps every allocation above 32 MiB afresh (its
# largest threshold), so its pages would be faulted in and zeroed again
# for every block.
LARGEST_BLOCK = 24 << 20
SMALLEST_BLOCK = 1 << 20
# Blocks of one size a task holds at once, at most (the denoising's: the
# band chunk scaled, the plug-in's copy, the chunk scaled back, and room
# for the plug-in's working rows), and the share of its memory limit a
# worker may fill before Dask spills (0.6) and pauses (0.8).
BLOCKS_PER_THREAD = 4
MEMORY_SHARE = 0.5
# Freed memory a local worker keeps for its next blocks (see local_cluster).
TRIM_BYTES = 256 << 20
# Allocations from this size up are mapped on their own (the C library's largest).
MAPPED_BYTES = 32 << 20


def thread_budget():
    """The threads this run may use: `--threads`, else the CPUs of its affinity."""
    given = os.environ.get("QUINDOR_THREADS", "")
    if given.isdigit() and int(given) > 0:
        return int(given)
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def parse_local(where):
    """(workers, memory limit in bytes or None) of `local:N[:MEMORY]`."""
    from dask.utils import parse_bytes
    fields = where[len("local:"):].split(":", 1)
    try:
        workers = int(fields[0])
    except ValueError:
        workers = 0
    if workers < 1:
        raise ValueError(f"--dask local:N takes a number of workers of at least 1, not {where!r}")
    if len(fields) < 2:
        return workers, None
    try:
        memory = parse_bytes(fields[1]) if fields[1].strip() else 0   # "" would be 1 byte
    except (ValueError, TypeError):
        memory = 0
    if memory < 1:
        raise ValueError(f"--dask local:N:MEMORY takes a memory limit such as 500MB or 2GiB, "
                         f"not {fields[1]!r}")
    return workers, int(memory)


def local_cluster(workers, memory=None, **settings):
    """N local worker processes of one Dask thread each, limited to `memory`
    bytes (or Dask's even share), sharing the run's threads among their
    plug-in calls.

    A worker takes its blocks from its heap and keeps up to TRIM_BYTES of
    freed memory there rather than handing every freed block back to the
    kernel (Dask's default keeps 64 KiB, and the C library maps larger
    allocations on their own): the next block then takes the same pages
    again instead of fresh ones, each faulted in and zeroed, which took
    about as long as the work on the block.  The C library reads both
    thresholds when the process starts, so they go in the environment the
    workers are started with."""
    import dask
    from distributed import LocalCluster
    plugin_threads = max(1, thread_budget() // workers)
    with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_":
                          str(TRIM_BYTES),
                          "distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_":
                          str(MAPPED_BYTES)}):
        return LocalCluster(n_workers=workers, threads_per_worker=1,
                            memory_limit=memory if memory else "auto",
                            env={"OMP_NUM_THREADS": str(plugin_threads)}, **settings)


def connect(where):
    """(client, cluster or None) for a scheduler's address or local:N[:MEMORY]."""
    from distributed import Client
    if not where.startswith("local:"):
        return Client(where), None
    cluster = local_cluster(*parse_local(where))
    return Client(cluster), cluster


def _import_chain():
    import importlib
    importlib.import_module(__package__ + "._dask_chain")


class Starting:
    """A local cluster started on a thread of its own, so that the run can
    read the cube (its first pass) in this process while the scheduler and
    the worker processes start: `ready` waits for it, once, on the thread
    that calls it, then calls `started(client, cluster)`.

    The workers inherit the dispositions of the signals in `ignored` (set
    to be ignored until the workers are up: a Ctrl-C at a terminal reaches
    the whole process group, and it is to stop the run, not the workers).
    The run's own handlers come back as soon as the worker processes exist
    (give_back_handlers, between the first pass's tasks), or by `ready`."""

    def __init__(self, where, ignored=(), started=None):
        import signal
        import threading
        self._handlers = [(number, signal.signal(number, signal.SIG_IGN)) for number in ignored]
        self._started = started
        self._spawned = False
        self._found, self.client, self.cluster = {}, None, None
        self._closing = None
        self._thread = threading.Thread(target=self._connect, args=(where,),
                                        name="quindor-cluster-start", daemon=True)
        self._thread.start()

    def _connect(self, where):
        try:
            self._found["made"] = connect(where)
            self._spawned = True   # the workers exist: their dispositions are set
            # The chain's modules imported in every worker now, beside the
            # first pass, rather than by the first stage's tasks.
            self._found["made"][0].run(_import_chain)
        except BaseException as e:   # raised again by ready, on the run's thread
            self._found["error"] = e

    def done(self):
        return self.client is not None or not self._thread.is_alive()

    def give_back_handlers(self):
        """The run's own handlers back once the workers are up (on the
        run's thread, between the first pass's tasks), so that a Ctrl-C in
        the rest of that pass stops the run instead of being dropped."""
        if self._handlers and (self._spawned or not self._thread.is_alive()):
            self._restore()

    def _restore(self):
        import signal
        for number, handler in self._handlers:
            signal.signal(number, handler)
        self._handlers = []

    def ready(self):
        """The client, once the cluster is up."""
        if self.client is None:
            try:
                self._thread.join()
            finally:
                self._restore()
            if "error" in self._found:
                raise self._found.pop("error")
            self.client, self.cluster = self._found.pop("made")
            if self._started is not None:
                self._started(self.client, self.cluster)
        return self.client


    def close_soon(self):
        """Starts closing the client and the cluster started here, beside
        the work that follows the last computation (writing the results)."""
        if self.client is None or self._closing is not None:
            return
        import threading
        self._closing = threading.Thread(target=self._close, name="quindor-cluster-close",
                                         daemon=True)
        self._closing.start()

    def _close(self):
        try:
            self.client.close()
            if self.cluster is not None:
                self.cluster.close()
        except Exception:   # closing what is gone already
            pass

    def close(self):
        """Closes the client and the cluster (waits for a cluster still
        starting, and for closing started by close_soon)."""
        try:
            self.ready()
        except Exception:
            return
        self.close_soon()
        self._closing.join()


def _plugin_threads():
    """A worker's threads for each plug-in call, as its OpenMP runtime takes them."""
    given = os.environ.get("OMP_NUM_THREADS", "").split(",")[0]
    if given.isdigit() and int(given) > 0:
        return int(given)
    return len(os.sched_getaffinity(0))


def executor(client, where=None):
    """What `parameters` records of the executor: the scheduler, the
    workers, their threads and memory limits (the smallest of each)."""
    workers = client.scheduler_info()["workers"].values()
    if not workers:
        return {"dask": where or client.scheduler.address, "workers": 0}
    plugin = client.run(_plugin_threads)
    return {"dask": where or client.scheduler.address, "workers": len(workers),
            "threads_per_worker": min(w["nthreads"] for w in workers),
            "plugin_threads": min(plugin.values()) if plugin else None,
            "memory_limit": min(int(w.get("memory_limit") or 0) for w in workers)}


def block_bytes(client=None):
    """The block size for the current workers (or `client`'s): a share of
    the room the smallest worker has per thread, within 1 and 24 MiB."""
    if client is None:
        try:
            from distributed import get_client
            client = get_client()
        except (ImportError, ValueError):
            return LARGEST_BLOCK
    sizes = []
    for w in client.scheduler_info()["workers"].values():
        limit = int(w.get("memory_limit") or 0)
        if limit <= 0:
            continue
        held = int(w.get("metrics", {}).get("memory") or 0)
        room = max(0, MEMORY_SHARE * limit - held)
        sizes.append(room / max(1, w["nthreads"]) / BLOCKS_PER_THREAD)
    if not sizes:
        return LARGEST_BLOCK
    return int(max(SMALLEST_BLOCK, min(LARGEST_BLOCK, min(sizes))))


def _trim():
    import ctypes
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def release_memory(client=None):
    """The freed memory the workers keep in their heaps handed back to the
    system: once a run is over, what a worker holds is then what the block
    size of the next run counts as taken (see local_cluster)."""
    if client is None:
        try:
            from distributed import get_client
            client = get_client()
        except (ImportError, ValueError):
            return
    client.run(_trim)
