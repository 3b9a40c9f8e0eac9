"""Forks, other interpreters and re-entrant calls from __del__, each in a
child interpreter so that a deadlock fails the test (by timeout) instead
of hanging the suite."""
import json

from conftest import run_python

def run_python_script(code, *args, timeout=120):
    return run_python(["-c", code, *args], timeout=timeout)


FORK = r'''
import json, os, sys, warnings
import quor
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
d = sys.argv[1]
aof = os.path.join(d, "quor.aof")
quor.start(d)
quor.schedule("a", fn=lambda: None, every="1h")
before = open(aof, "rb").read()
results_r, results_w = os.pipe()
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    out = {"status": quor.status("a"), "list": quor.list()}
    quor.schedule("b", fn=lambda: None, every="1h")  # queued: no engine here
    try:
        quor.start(d)
        out["start"] = "started"
    except RuntimeError as e:
        out["start"] = str(e)
    os.write(results_w, json.dumps(out).encode() + b"\n")
    os.read(go_r, 1)  # stay alive until the parent has restarted
    quor.shutdown()
    sys.exit(0)
child = json.loads(os.fdopen(results_r).readline())
after = open(aof, "rb").read()
# While the child lives, the parent can stop and start again on the same
# directory: the child holds no part of the lock.
quor.shutdown()
quor.start(d)
parent_status = quor.status("a")
os.write(go_w, b"x")
_, code = os.waitpid(pid, 0)
quor.shutdown()
print(json.dumps({"child": child, "log_unchanged": before == after,
                  "parent_a": parent_status is not None, "child_exit": code}))
'''


def test_forked_child_has_no_engine_and_leaves_the_parent_alone(tmp_path):
    d = tmp_path / "data"
    r = run_python_script(FORK, str(d))
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.splitlines()[-1])
    child = out["child"]
    assert child["status"] is None
    assert child["list"] == []
    assert child["start"].startswith("data directory is already locked")
    assert out["log_unchanged"] is True
    assert out["parent_a"] is True
    assert out["child_exit"] == 0


SUBINTERPRETER = r'''
import quor, sys
result = sys.argv[1]
code = f"""
try:
    import quor
except ImportError as e:
    text = "ImportError: " + str(e)
else:
    text = "imported"
with open({result!r}, "a") as f:
    f.write(text + "\\n")
"""
ran = []
try:
    import _testcapi  # the classic Py_NewInterpreter configuration
    _testcapi.run_in_subinterp(code)
    ran.append("legacy")
except ImportError:
    pass
try:
    import _xxsubinterpreters as interpreters
    interp = interpreters.create()
    interpreters.run_string(interp, code)
    interpreters.destroy(interp)
    ran.append("isolated")
except ImportError:
    pass
print(",".join(ran))
'''


def test_second_interpreter_cannot_import(tmp_path):
    result = tmp_path / "result.txt"
    r = run_python_script(SUBINTERPRETER, str(result))
    assert r.returncode == 0, r.stderr
    ran = r.stdout.strip().split(",")
    assert ran != [""]
    lines = result.read_text().splitlines()
    assert len(lines) == len(ran)
    assert all(line.startswith("ImportError: ") for line in lines), lines


DEL_CALLS_QUOR = r'''
import gc, sys
import quor
quor.start(sys.argv[1])

class Fn:
    def __call__(self):
        pass
    def __del__(self):
        # Runs when the function is replaced; must not find the module
        # lock held by its own thread.
        quor.status("t")
        quor.list()
        quor.schedule("other", fn=print, every="1h")
        print("del ran", flush=True)

quor.schedule("t", fn=Fn(), every="1h")
quor.schedule("t", fn=print, every="2h")
gc.collect()
quor.list()  # drains releases deferred by engine threads
quor.shutdown()
print("done", flush=True)
'''


def test_del_calling_quor_during_function_replacement(tmp_path):
    r = run_python_script(DEL_CALLS_QUOR, str(tmp_path / "data"), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["del ran", "done"]


OUT_OF_MEMORY = r'''
import resource
import quor
big = "x" * (256 << 20)
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
# Room for Python's own small allocations, not for a copy of `big`.
resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
for call in (lambda: quor.status(big), lambda: quor.Client("127.0.0.1:1", "tok").status(big)):
    try:
        call()
    except MemoryError:
        print("MemoryError", flush=True)
'''


def test_cpp_allocation_failure_becomes_memory_error():
    # The copy of the argument into C++ fails; the barrier turns that into
    # MemoryError instead of letting it end the process.
    r = run_python_script(OUT_OF_MEMORY, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["MemoryError", "MemoryError"]


FORK_DURING_A_RUN = r'''
import json, os, sys, threading, time, warnings
import quor
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
parent_dir, child_dir = sys.argv[1], sys.argv[2]
running = threading.Event()
def slow():
    running.set()
    time.sleep(3)  # holds the call gate of this function, GIL released
quor.start(parent_dir)
quor.schedule("slow", fn=slow, every="1s")
assert running.wait(20)
pid = os.fork()
if pid == 0:
    # The parent's pool threads are gone; nothing they held may hold up the
    # child's own engine and calls.
    done = threading.Event()
    quor.start(child_dir)
    quor.schedule("quick", fn=lambda: done.set(), every="1s")
    ok = done.wait(20)
    quor.shutdown(10)
    os._exit(0 if ok else 3)
_, code = os.waitpid(pid, 0)
quor.shutdown(10)
print(json.dumps({"child_exit": os.waitstatus_to_exitcode(code)}))
'''


def test_forked_child_runs_its_own_engine_while_the_parent_is_mid_call(tmp_path):
    r = run_python_script(FORK_DURING_A_RUN, str(tmp_path / "p"), str(tmp_path / "c"))
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.splitlines()[-1]) == {"child_exit": 0}


EXIT_DURING_A_BURST = r'''
import datetime, sys, time
import quor
quor.start(sys.argv[1])
at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)
def work(ctx):
    sum(range(2000))
for i in range(3000):
    quor.schedule(f"t{i}", fn=work, at=at)
time.sleep(max(0.0, (at - datetime.datetime.now(datetime.timezone.utc)).total_seconds()) + 0.15)
print("leaving", flush=True)
'''


def test_exit_without_shutdown_during_a_burst_exits_cleanly(tmp_path):
    r = run_python_script(EXIT_DURING_A_BURST, str(tmp_path / "d"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "leaving"
    assert "Fatal Python error" not in r.stderr
