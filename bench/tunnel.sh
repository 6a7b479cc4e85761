#!/usr/bin/env bash
# Builds and runs the tunnel benchmark: an sshd of its own on a free 127.0.0.1 port, then
# 100 MB each way through our tunnel and through `ssh -L` in the same run, alternated (median
# ratio aimed at 0.9 or more), and the latency of a small request through each.
# bench/tunnel.sh --rapide: 5 MB each way once, 20 requests, nothing judged but failures.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/commun.sh
construire_banc build-bench-tunnel bench_tunnel \
  -DKELO_GROUPES="commun;page;plateforme;etat;agent;rapports;distant;api;conversations;installation;maj;commandes;application"

temp=$(mktemp -d)
pid_sshd=
finir() {
  if [ -n "$pid_sshd" ]; then kill "$pid_sshd" 2>/dev/null || true; wait "$pid_sshd" 2>/dev/null || true; fi
  rm -rf "$temp"
}
trap finir EXIT

mkdir -p "$temp/client/.ssh" /run/sshd
ssh-keygen -q -t ed25519 -N "" -C banc -f "$temp/hote_ed25519"
ssh-keygen -q -t ed25519 -N "" -C banc -f "$temp/client/.ssh/id_ed25519"
cp "$temp/client/.ssh/id_ed25519.pub" "$temp/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$temp/sshd_config" <<FIN
HostKey $temp/hote_ed25519
ListenAddress 127.0.0.1
AuthorizedKeysFile $temp/authorized_keys
PidFile $temp/sshd.pid
StrictModes no
UsePAM no
PermitRootLogin yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding yes
LogLevel ERROR
FIN
/usr/sbin/sshd -D -e -f "$temp/sshd_config" -p "$port" &
pid_sshd=$!
for _ in $(seq 100); do
  if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; then break; fi
  sleep 0.05
done
empreinte=$(ssh-keygen -lf "$temp/hote_ed25519.pub" | cut -d' ' -f2)
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$temp/hote_ed25519.pub")" > "$temp/known_hosts"

options=()
[ "$rapide" = 1 ] && options+=(--rapide)
HOME="$temp/client" SSH_AUTH_SOCK= "$dossier/bench_tunnel" "$port" "$empreinte" \
  "$temp/client/.ssh/id_ed25519" "$temp/known_hosts" "${options[@]}"
