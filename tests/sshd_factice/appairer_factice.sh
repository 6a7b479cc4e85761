#!/bin/sh
# The login of a server user, run by sshd (ForceCommand) in place of what the client asked.
# Only the pairing command line goes through; it then runs as sent, with HOME moved into the
# test's folder $1, whose .local/bin/kelo (kelo_serveur_factice.sh) plays the chosen outcome.
dossier=$1
attendue=$(cat <<'FIN'
sh -lc 'if command -v kelo >/dev/null 2>&1; then exec kelo appairer --json; else exec "$HOME/.local/bin/kelo" appairer --json; fi'
FIN
)
# Another account than the folder's owner may not write there; the note is then skipped.
{ printf '%s' "$SSH_ORIGINAL_COMMAND" >"$dossier/commande-recue"; } 2>/dev/null
if [ "$SSH_ORIGINAL_COMMAND" != "$attendue" ]; then
    echo "commande refusée par le serveur d’essai" >&2
    exit 99
fi
HOME="$dossier/maison"
export HOME
exec sh -c "$SSH_ORIGINAL_COMMAND"
