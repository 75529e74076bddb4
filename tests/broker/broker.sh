#!/bin/sh
# A private RabbitMQ node for one test run or one demo: its own node name, free
# loopback ports, and its data, logs, cookie and certificates in one folder.
#
#   broker.sh start DIR [VHOST...]   start a node in DIR (made anew) with a
#                                    plain and a TLS listener (test CA in
#                                    DIR/ca; TLS also on 127.0.0.2, an
#                                    address the certificate does not name)
#                                    and the given vhosts for guest;
#                                    writes DIR/env (AMQP_PORT, AMQPS_PORT)
#   broker.sh stop DIR               stop the node of DIR and remove DIR
#   broker.sh kill DIR               kill the node of DIR at once (SIGKILL)
#   broker.sh restart DIR            start the node of DIR again, same ports
#   broker.sh pause DIR              freeze the node of DIR (SIGSTOP to its VM):
#                                    its sockets stay open and nothing answers
#   broker.sh resume DIR             let a paused node of DIR run on (SIGCONT)
#   broker.sh ctl DIR ARGS...        rabbitmqctl against the node of DIR
#
# Only the node recorded in DIR is ever stopped, killed, paused or resumed, by
# its own PID (DIR/broker.pid, the node's Erlang VM).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cmd=$1
dir=$2
shift 2

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

epmd_bin() {
    if command -v epmd >/dev/null 2>&1; then command -v epmd; else ls /usr/lib/erlang/erts-*/bin/epmd | head -n 1; fi
}

node_env() {
    . "$dir/env"
    export HOME="$dir" RABBITMQ_NODENAME="$NODE" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
        RABBITMQ_NODE_PORT="$AMQP_PORT" RABBITMQ_DIST_PORT="$DIST_PORT" \
        RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log" \
        RABBITMQ_PID_FILE="$dir/broker.pid" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" \
        RABBITMQ_CONFIG_FILE="$dir/rabbitmq" RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf" \
        ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT="$EPMD_PORT" \
        RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
}

ctl() { /usr/lib/rabbitmq/bin/rabbitmqctl "$@"; }

broker_pid() { cat "$dir/broker.pid" 2>/dev/null || true; }

wait_ready() {
    i=0
    while [ ! -s "$dir/broker.pid" ]; do
        i=$((i + 1)); [ $i -le 600 ] || { echo "broker: no PID file" >&2; return 1; }
        sleep 0.1
    done
    ctl wait --timeout 60 "$dir/broker.pid" >/dev/null
    ctl await_startup >/dev/null
    i=0
    until /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $AMQP_PORT), 1)" 2>/dev/null; do
        i=$((i + 1)); [ $i -le 100 ] || { echo "broker: AMQP port closed" >&2; return 1; }
        sleep 0.1
    done
}

start_node() {
    rm -f "$dir/broker.pid"
    /usr/lib/rabbitmq/bin/rabbitmq-server -detached >>"$dir/start.log" 2>&1
    wait_ready
}

stop_node() {
    [ -f "$dir/env" ] || return 0
    node_env
    pid=$(broker_pid)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -CONT "$pid" 2>/dev/null || true  # a paused node cannot shut down
        ctl shutdown >/dev/null 2>&1 || kill -9 "$pid" 2>/dev/null || true
    fi
    if [ -n "${EPMD_PID:-}" ]; then kill "$EPMD_PID" 2>/dev/null || true; fi
}

case "$cmd" in
start)
    # A node left by an interrupted earlier run in the same folder goes first.
    stop_node
    rm -rf "$dir"
    mkdir -p "$dir/log" "$dir/mnesia"
    sh "$here/../ws/make_test_ca.sh" "$dir/ca"
    chmod 644 "$dir"/ca/*.key
    amqp=$(free_port); amqps=$(free_port); dist=$(free_port); epmd_port=$(free_port)
    node="tw-$$-$amqp@localhost"
    echo "[]." >"$dir/enabled_plugins"
    : >"$dir/rabbitmq-env.conf"
    cat >"$dir/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$amqp
listeners.ssl.default = 127.0.0.1:$amqps
listeners.ssl.other_address = 127.0.0.2:$amqps
ssl_options.cacertfile = $dir/ca/ca.pem
ssl_options.certfile = $dir/ca/server.pem
ssl_options.keyfile = $dir/ca/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
loopback_users.guest = true
CONF
    "$(epmd_bin)" -port "$epmd_port" -address 127.0.0.1 >/dev/null 2>&1 &
    epmd_pid=$!
    cat >"$dir/env" <<ENV
NODE=$node
AMQP_PORT=$amqp
AMQPS_PORT=$amqps
DIST_PORT=$dist
EPMD_PORT=$epmd_port
EPMD_PID=$epmd_pid
ENV
    node_env
    start_node
    for vhost in "$@"; do
        ctl add_vhost "$vhost" >/dev/null
        ctl set_permissions -p "$vhost" guest '.*' '.*' '.*' >/dev/null
    done
    echo "broker: $node on 127.0.0.1:$AMQP_PORT (TLS $AMQPS_PORT)"
    ;;
stop)
    stop_node
    rm -rf "$dir"
    ;;
kill)
    node_env
    pid=$(broker_pid)
    [ -n "$pid" ] && kill -9 "$pid"
    while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    ;;
restart)
    node_env
    start_node
    ;;
pause | resume)
    pid=$(broker_pid)
    [ -n "$pid" ] || { echo "broker: no node in $dir" >&2; exit 1; }
    if [ "$cmd" = pause ]; then kill -STOP "$pid"; else kill -CONT "$pid"; fi
    ;;
ctl)
    node_env
    ctl "$@"
    ;;
*)
    echo "usage: broker.sh start|stop|kill|restart|pause|resume|ctl DIR ..." >&2
    exit 2
    ;;
esac
