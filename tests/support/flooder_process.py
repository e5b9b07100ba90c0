"""A flood of connections run from a process of its own (spawned, so that
its descriptor limit and its sockets stay apart from the test's), with the
counts it keeps shared with the test's process.

Shared by the host program's flood tests (tests/host/api_flood_test.py,
tests/host/peer_flood_test.py): each gives its own flood function, called
in the child as target(port, stopping, opened, closed, *extra, failed),
where extra are the further counts the test names.
"""

import multiprocessing


class FlooderProcess:
    def __init__(self, target, port, extra_counts=()):
        context = multiprocessing.get_context("spawn")
        self.opened_count = context.Value("q", 0)
        self.closed_count = context.Value("q", 0)
        self.counts = {name: context.Value("q", 0) for name in extra_counts}
        self.failed = context.Value("b", 0)
        self.stopping = context.Event()
        self.process = context.Process(target=target, name="flooder", daemon=True,
                                       args=(port, self.stopping, self.opened_count, self.closed_count,
                                             *self.counts.values(), self.failed))

    def start(self):
        self.process.start()
        return self

    def stop(self):
        self.stopping.set()
        self.process.join(30)
        if self.process.is_alive():
            self.process.kill()
            self.process.join(10)

    @property
    def opened(self):
        return self.opened_count.value

    @property
    def closed_by_engine(self):
        return self.closed_count.value

    @property
    def failure(self):
        return "see its traceback above" if self.failed.value else None
