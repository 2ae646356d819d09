#!/usr/bin/env bash
# Discovery while 40 clients send wrongly signed requests: a simulated
# camera with an admin key, clients on the PC side that each fetch a live
# nonce and send a change signed with random bytes under the admin key's
# id (so that it reaches the signature check), and one client sending a
# discovery datagram every 20 ms for 10 s (and for 3 s before the flood,
# for the idle figure). Prints
#   "bad signature flood discovery p99 ms: <ms> (<n> asked, <lost> lost;
#    <n> refused, <n> throttled; idle p99 <ms> ms, <lost> lost)"
# refused being the 401s, throttled the 429s (the sender past its budget:
# nothing hashed or checked).
# Needs root. Usage: flood_bench.sh AGENT TIDECTL
set -euo pipefail
cd "$(dirname "$0")/../.."
agent=$1 tidectl=$2
export DEVSIM_RUN=${DEVSIM_RUN:-/run/devsim-bench}
work=$(mktemp -d)
trap 'sim/devsim down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
sim/devsim down >/dev/null 2>&1 || true
DEVSIM_AGENT=$agent sim/devsim up >/dev/null
sim=$(sim/devsim path sim)
"$tidectl" keygen -o "$work/admin" >/dev/null
echo "AdminKeys=$(cat "$work/admin.pub")" >> "$sim/factory.ini"
sim/devsim pc python3 - <<'PY'
import hashlib, json, os, socket, struct, threading, time, base64
CAM = ("192.0.2.10", 10008)

def http(method, uri, headers=None, body=b""):
    s = socket.create_connection(CAM, timeout=5)
    head = f"{method} {uri} HTTP/1.1\r\nHost: 192.0.2.10:10008\r\nContent-Length: {len(body)}\r\n"
    for k, v in (headers or {}).items():
        head += f"{k}: {v}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if b"\r\n\r\n" in data:
                h, _, rest = data.partition(b"\r\n\r\n")
                n = [int(l.split(b":")[1]) for l in h.split(b"\r\n") if l.lower().startswith(b"content-length")]
                if n and len(rest) >= n[0]:
                    break
    finally:
        s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), rest

for _ in range(100):
    try:
        status, body = http("GET", "/Update/Capabilities")
        break
    except OSError:
        time.sleep(0.2)
# Over HTTP the body is the reply's "Data".
caps = json.loads(body)
key = bytes.fromhex(caps["AdminKeys"].split(",")[0])
keyid = hashlib.sha512(key).digest()[:8].hex()
serial = caps["SerialNumber"]
counts = {401: 0, 429: 0}

def flood(stop):
    body = json.dumps({"SerialNumber": serial, "CustomerSN": "FLOOD"}).encode()
    digest = "sha-512=:" + base64.b64encode(hashlib.sha512(body).digest()).decode() + ":"
    while time.time() < stop:
        try:
            _, b = http("GET", "/Update/Capabilities")
            nonce = json.loads(b)["Nonce"]
            params = f'("@method" "@target-uri" "content-digest");created={int(time.time())};keyid="{keyid}";nonce="{nonce}";alg="ed25519";tag="{serial}"'
            sig = base64.b64encode(os.urandom(64)).decode()
            status, _ = http("PUT", "/Update/SetCustomerSN", {"Content-Digest": digest, "Signature-Input": "sig1=" + params,
                                                           "Signature": f"sig1=:{sig}:", "Content-Type": "application/json"}, body)
            if status in counts:
                counts[status] += 1
        except OSError:
            time.sleep(0.01)

def measure(seconds):
    """Discovery datagrams every 20 ms: asked, lost, round trips in ms."""
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    u.bind(("", 0))
    u.settimeout(1.0)
    asked, lost, times = 0, 0, []
    end = time.time() + seconds
    while time.time() < end:
        asked += 1
        t0 = time.time()
        u.sendto(b"GET /Update/Discovery HTTP/1.1\r\nHost: 192.0.2.10\r\n\r\n", CAM)
        try:
            while True:
                data, _ = u.recvfrom(65536)
                if b"SerialNumber" in data:
                    times.append((time.time() - t0) * 1000)
                    break
        except socket.timeout:
            lost += 1
        time.sleep(max(0, 0.02 - (time.time() - t0)))
    u.close()
    times.sort()
    return asked, lost, times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("nan")

idle = measure(3)
# The 40 clients run in a process of their own, so that their threads do
# not hold up the measuring client's.
r, w = os.pipe()
child = os.fork()
if child == 0:
    os.close(r)
    stop = time.time() + 12
    threads = [threading.Thread(target=flood, args=(stop,)) for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    os.write(w, json.dumps(counts).encode())
    os._exit(0)
os.close(w)
time.sleep(1)
asked, lost, p99 = measure(10)
got = json.loads(os.read(r, 4096) or b"{}")
os.waitpid(child, 0)
print(f"bad signature flood discovery p99 ms: {p99:.1f} ({asked} asked, {lost} lost; {got.get('401', 0)} refused, "
      f"{got.get('429', 0)} throttled; idle p99 {idle[2]:.1f} ms, {idle[1]} lost)")
PY
