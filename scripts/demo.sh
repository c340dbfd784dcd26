#!/usr/bin/env bash
# The whole job on a demo: a small store's ERP database (with the point of sale's and the
# postcodes' beside it), the simulated web service and Pos Controle serving a few web orders,
# telesales orders and Pos Controle sales, an FTP server for the pictures, and the agent running
# its four channels against them. It ends by printing, per channel, what moved. Installs and
# builds what it needs; stops what it started when it ends. It leaves no autostart entry behind.
#   DEMO_SECONDS   how long the headless agent runs (default 35; the window runs until closed)
#   DEMO_HEADLESS  1: run quorvel-headless even where a display exists
#   DEMO_DB, DEMO_HOME, DEMO_WEB_PORT, DEMO_POS_PORT, DEMO_FTP_ADDRESS, DEMO_SFTP_PORT
#                  the names it uses (quorvel_demo with quorvel_demo_pdv and quorvel_demo_cep,
#                  demo-home/, 18080, 18081, FTP on 127.0.77.1 port 5999 with SFTP on 18022):
#                  each is checked first, and a name already taken by something else stops the demo
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=build
DEMO_DB="${DEMO_DB:-quorvel_demo}"
DEMO_HOME="${DEMO_HOME:-$ROOT/demo-home}"
KEY=DemoKey123
WEB_PORT="${DEMO_WEB_PORT:-18080}"
POS_PORT="${DEMO_POS_PORT:-18081}"
FTP_ADDRESS="${DEMO_FTP_ADDRESS:-127.0.77.1}"
SFTP_PORT="${DEMO_SFTP_PORT:-18022}"
PDV_DB="${DEMO_DB}_pdv"
CEP_DB="${DEMO_DB}_cep"
FTP_DIR="$ROOT/demo-ftp"
export PGPASSWORD="${QUORVEL_DB_PASSWORD:-280946}"
# psql's NOTICE lines ("already exists, skipping") are not errors: keep them out of the way.
export PGOPTIONS="-c client_min_messages=warning"
# What marks the database and the home folder as the demo's own, so a second run may replace them.
DEMO_MARK="Quorvel demo: made by scripts/demo.sh"

taken() { echo "demo: $*" >&2; exit 1; }
[[ "$DEMO_DB" =~ ^[a-z_][a-z0-9_]*$ ]] || taken "DEMO_DB must be a plain lower-case name: $DEMO_DB"
for port in "$WEB_PORT" "$POS_PORT"; do
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -gt 0 ] && [ "$port" -lt 65536 ] || taken "not a port: $port"
  # Something answering on the port: the simulated peers could not listen there.
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    taken "port $port on 127.0.0.1 is taken by another program; choose others with DEMO_WEB_PORT=... DEMO_POS_PORT=..."
  fi
done
[ "$WEB_PORT" != "$POS_PORT" ] || taken "DEMO_WEB_PORT and DEMO_POS_PORT must differ"
[[ "$FTP_ADDRESS" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || taken "DEMO_FTP_ADDRESS must be a loopback address: $FTP_ADDRESS"
for port in 5999 "$SFTP_PORT"; do
  if (exec 3<>"/dev/tcp/$FTP_ADDRESS/$port") 2>/dev/null; then
    taken "port $port on $FTP_ADDRESS is taken by another program; choose another address or SFTP port with DEMO_FTP_ADDRESS=... DEMO_SFTP_PORT=..."
  fi
done
if [ -e "$DEMO_HOME" ] && [ "$(cat "$DEMO_HOME/.quorvel-demo" 2>/dev/null)" != "$DEMO_MARK" ]; then
  taken "$DEMO_HOME exists and is not a home folder this demo made; choose another with DEMO_HOME=..."
fi

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B "$BUILD" -G Ninja >/dev/null
targets=(quorvel-headless peer-sim)
want_window=0
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${DEMO_HEADLESS:-0}" != 1 ]; then want_window=1; fi
[ "$want_window" = 1 ] && targets+=(quorvel)
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}"

started_pg=0
pg_isready -q -h 127.0.0.1 -p 5432 || started_pg=1
bash scripts/pg.sh start
sim_pid=""
ftp_started=0
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  [ "$ftp_started" = 1 ] && bash scripts/fileservers.sh stop "$FTP_DIR" >/dev/null 2>&1 || true
  [ "$started_pg" = 1 ] && bash scripts/pg.sh stop || true
}
trap cleanup EXIT

psql_demo() { psql -h 127.0.0.1 -U postgres -d "$DEMO_DB" -v ON_ERROR_STOP=1 -qAt "$@"; }

psql_admin() { psql -h 127.0.0.1 -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
psql_db() { local db=$1; shift; psql -h 127.0.0.1 -U postgres -d "$db" -v ON_ERROR_STOP=1 -qAt "$@"; }
# A database of that name that the demo did not make is someone's data: never dropped.
for db in "$DEMO_DB" "$PDV_DB" "$CEP_DB"; do
  if [ "$(psql_admin -c "SELECT 1 FROM pg_database WHERE datname = '$db'")" = 1 ]; then
    comment=$(psql_admin -c "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = '$db'")
    [ "$comment" = "$DEMO_MARK" ] ||
      taken "the database $db exists and was not made by this demo; choose another name with DEMO_DB=..."
  fi
done
for db in "$DEMO_DB" "$PDV_DB" "$CEP_DB"; do
  if [ "$(psql_admin -c "SELECT 1 FROM pg_database WHERE datname = '$db'")" = 1 ]; then
    echo "demo: replacing the demo database $db of an earlier run"
    psql_admin -c "DROP DATABASE $db WITH (FORCE)"
  fi
  psql_admin -c "CREATE DATABASE $db ENCODING 'UTF8' TEMPLATE template0"
  psql_admin -c "COMMENT ON DATABASE $db IS '$DEMO_MARK'"
done
echo "demo: creating the ERP database $DEMO_DB, the point of sale's $PDV_DB and the postcodes' $CEP_DB"
psql_demo -f tests/fixtures/erp.sql >/dev/null
psql_demo -f demo/demo-data.sql >/dev/null
psql_db "$PDV_DB" -f tests/fixtures/pdv.sql >/dev/null
psql_db "$PDV_DB" -c "INSERT INTO PARAMETROS (NOME_TERMINAL, USA_IMPRESSORA_COZINHA_GRUPO) VALUES ('CAIXA01', 'N')"
psql_db "$CEP_DB" -f tests/fixtures/cep.sql >/dev/null
psql_db "$CEP_DB" -c "INSERT INTO cep (cep, logradouro, bairro, cidade, uf) VALUES
    ('13010-000', 'Rua Barão de Jaguara', 'Centro', 'Campinas', 'SP'),
    ('13025-000', 'Rua Coronel Quirino', 'Cambuí', 'Campinas', 'SP');
  INSERT INTO ibge (cidade, uf, codigo_ibge) VALUES ('CAMPINAS', 'SP', '3509502')"
# The simulated peers, the FTP server and the point of sale's settings file as chosen above.
psql_demo -c "UPDATE PARAMETROS SET SITE_RDW_HOST = '127.0.0.1', SITE_RDW_PORT = '$WEB_PORT',
  SITE_POS_CONTROLE_URL = 'http://127.0.0.1:$POS_PORT/', SITE_FTP_HOST = '$FTP_ADDRESS',
  SITE_INI_PDV = '$DEMO_HOME/pdv.ini'"
# The products' photos (JPEG pictures, converted to WebP and published by FTP).
for p in "1 pao-frances.webp orange" "2 bolo-cenoura.webp sienna" "3 refrigerante-cola.webp darkred"; do
  set -- $p
  hex=$(convert -size 480x360 "gradient:white-$3" -quality 85 jpg:- | od -An -v -tx1 | tr -d ' \n')
  psql_demo -c "INSERT INTO PRODUTO_FOTO (ID_PRODUTO, ORDEM, FOTO, FOTO_SITE, FOTO_DESCRICAO2, FOTO_FTP)
    VALUES ($1, 1, 'x', decode('$hex', 'hex'), '$2', 'N')"
done

echo "demo: writing the home folder $DEMO_HOME"
rm -rf "$DEMO_HOME"
mkdir -p "$DEMO_HOME/ini" "$DEMO_HOME/img"
echo "$DEMO_MARK" > "$DEMO_HOME/.quorvel-demo"
cat > "$DEMO_HOME/ini/config.ini" <<INI
[CONEXAO]
Base=$DEMO_DB
Host=127.0.0.1
Pass=$PGPASSWORD

[QUORVEL]
WebServiceKey=$KEY
ScrambleKey=DemoScrambleKeyPadariaSaoJoao2024XY
DbPassword=$PGPASSWORD
PdvPassword=$PGPASSWORD
CepPassword=$PGPASSWORD
SincUser=postgres
SincPassword=$PGPASSWORD
HttpConnectTimeout=5
HttpTimeout=20

[SERVIDOR]
Base=12345678000199

[CONEXAO-SINC]
base=$DEMO_DB
host=127.0.0.1
port=5432

[CONEXAO-CEP]
base=$CEP_DB
host=127.0.0.1
port=5432
user=postgres
INI
# The settings hold passwords: readable by their owner only.
chmod 0600 "$DEMO_HOME/ini/config.ini"
printf '[CONEXAO-PDV]\nBanco=%s\nHost=127.0.0.1\nPorta=5432\n' "$PDV_DB" > "$DEMO_HOME/pdv.ini"

echo "demo: starting the FTP server for the pictures on $FTP_ADDRESS:5999"
rm -rf "$FTP_DIR"
bash scripts/fileservers.sh start "$FTP_DIR" "$FTP_ADDRESS" "$SFTP_PORT" fotos senha-ftp-demo $$ >/dev/null
ftp_started=1
mkdir -p "$FTP_DIR/data/fotos"
chown --reference="$FTP_DIR/data" "$FTP_DIR/data/fotos"

echo "demo: starting the simulated web service and Pos Controle"
"$BUILD/tools/peer-sim/peer-sim" --key "$KEY" --web-port "$WEB_PORT" --pos-port "$POS_PORT" \
  --company 12345678000199 --pos-user padaria --pos-pass senha-pos-demo &
sim_pid=$!
for _ in $(seq 1 50); do
  curl -sf "http://127.0.0.1:$WEB_PORT/_sim/status" >/dev/null 2>&1 && break
  kill -0 "$sim_pid" 2>/dev/null || { sim_pid=""; taken "the simulated peers did not start"; }
  sleep 0.2
done

# What the web service and Pos Controle hand out: two web orders the store has accepted (so their
# deliveries are printed), one telesales order and two sales of today at the Pos Controle till.
today=$(date +%Y-%m-%d)
now=$(date +%H:%M:%S)
sim_post() { curl -sf -X POST --data-binary "$2" "http://127.0.0.1:$WEB_PORT/_sim/downloads/$1" >/dev/null ||
               taken "the simulated peers refused the $1 records"; }
web_order() {  # id, customer, phone (the web order's number), post code, lines, subtotal, total
  printf '{"id":%s,"subTotal":%s,"tx_Entrega":6.5,"desconto":0,"total":%s,"cupom_Desconto":"","obs":"Sem cebola",' "$1" "$6" "$7"
  printf '"cep":"%s","logradouro":"Rua Barão de Jaguara","numero_Endereco":"1000","complemento":"",' "$4"
  printf '"bairro":"Centro","cidade":"Campinas","referencia":"","data":"%sT00:00:00.000Z","hora":0.5,' "$today"
  printf '"finalizado":"N","formapag":3,"troco_Para":0,"status":"Pedido Recebido pelo Estabelecimento","numero_Web":"%s",' "$3"
  printf '"cpfCnpj":"","cliente":"%s","retirar_Loja":"N","insert":"S","update":"N","filial":"000",' "$2"
  printf '"pedidoProduto":{"ownsObjects":true,"listHelper":[%s]}}' "$5"
}
order_line() {  # id, order, web product number, quantity, price
  printf '{"id":%s,"id_Pedido":%s,"id_Produto":%s,"qtd":%s,"valor":%s,"total":%s,"obs":"","nome_Web":"","descricao_Web":""}' \
    "$1" "$2" "$3" "$4" "$5" "$(awk -v q="$4" -v v="$5" 'BEGIN { printf "%.2f", q * v }')"
}
sim_post RecebePedido "[$(web_order 701 'Marina Costa' '19991234567' 13010-000 \
  "$(order_line 1 701 5001 1 18.90),$(order_line 2 701 5002 1 32.00)" 50.90 57.40),$(web_order 702 'Rafael Dias' '19998765432' 13025-000 \
  "$(order_line 3 702 5003 2 11.50)" 23.00 29.50)]"
sim_post RecebeTelevendas '[{"ID":801,"INSERT":"S","UPDATE":"N","FILIAL":"000","TIPO":"P","STATUS":"A","ID_CLIENTE":0,
  "ID_VENDEDOR":1,"TOTAL_PRODUTOS":94.5,"TOTAL_DESCONTOS":0,"TOTAL":94.5,"VALOR_FRETE":0,"DATA":"'"$today"'",
  "HORA":"'"$now"'","OBSERVACAO":"Entregar de manhã","CEP_ENTREGA":"13010-000","NOME_ENTREGA":"Lanchonete Central",
  "PESSOA":[{"ID":9001,"ID_CLIENTE":0,"FILIAL":"000","NOME":"Lanchonete Central","CNPJ":"11.222.333/0001-81",
    "CEP":"13010-000","CIDADE":"Campinas","UF":"SP","C":"S","F":"N","T":"N","CANCELADO":"N","CEL1":"1932345678"}],
  "televendas_produtos":[{"ID":81,"ID_PRODUTO":5001,"QUANTIDADE":3,"VALOR":18.9,"DESCONTO":0,"TOTAL":56.7,
    "STATUS":"A","LOTE":"","OBSERVACAO":"","NOME_TABELA":"VAREJO","DT_HR_LANCAMENTO":"'"${today}T${now}"'.000Z","FILIAL":"000"},
    {"ID":82,"ID_PRODUTO":5002,"QUANTIDADE":1,"VALOR":32,"DESCONTO":0,"TOTAL":32,"STATUS":"A","LOTE":"",
    "OBSERVACAO":"","NOME_TABELA":"VAREJO","DT_HR_LANCAMENTO":"'"${today}T${now}"'.000Z","FILIAL":"000"}],
  "televendas_forma_pagamento":[{"ID_FORMA_PAGAMENTO":303,"VALOR":94.5,"PRAZO":0,"SUBTOTAL":94.5,"DESCONTO":0,
    "BANCO":"","AGENCIA":"","CONTACORRENTE":"","CHEQUE":"","ID_CREDITO_CLIENTE":0}]}]'
sale() {  # id, items, payments
  printf '{"SaleID":"%s","DatetimeSale":"%sT%s","UserName":"Caixa 1","PropertyNumber":"1.0","XMLautURL":"",' "$1" "$today" "$now"
  printf '"SaleItems":[%s],"SalePaymentType":[%s]}' "$2" "$3"
}
sale_item() {  # product, quantity, price
  printf '{"InternalCode":%s,"Quantity":%s,"UnitPrice":%s,"AmntTotal":%s,"NFCeCST":"000","NFCeCSTPIS":"01",' \
    "$1" "$2" "$3" "$(awk -v q="$2" -v v="$3" 'BEGIN { printf "%.2f", q * v }')"
  printf '"NFCeAliqICMS":18,"NFCeAliqPIS":1.65,"NFCeAliqCOFINS":7.6}'
}
sim_post sales "[$(sale PDV-1001 "$(sale_item 1 0.5 18.90),$(sale_item 3 1 11.50)" "{\"Name\":\"Dinheiro\",\"PaidAmount\":20.95,\"TEFDataHora\":\"${today}T${now}\"}"),$(sale PDV-1002 \
  "$(sale_item 2 1 32.00)" "{\"Name\":\"Pix\",\"PaidAmount\":32,\"TEFDataHora\":\"${today}T${now}\"}")]"

pending() {
  psql_demo -c "SELECT 'SECAO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM SECAO
    UNION ALL SELECT 'GRUPO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM GRUPO
    UNION ALL SELECT 'FRETE', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM FRETE
    UNION ALL SELECT 'FRETE_RAIO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM FRETE_RAIO
    UNION ALL SELECT 'BANNER', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM BANNER
    UNION ALL SELECT 'CUPOM_DESCONTO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM CUPOM_DESCONTO
    UNION ALL SELECT 'FABRICANTE', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM FABRICANTE
    UNION ALL SELECT 'GRUPO_ACOMPANHAMENTO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM GRUPO_ACOMPANHAMENTO
    UNION ALL SELECT 'FORMA_PAGAMENTO', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM FORMA_PAGAMENTO
    UNION ALL SELECT 'VENDEDOR', count(*) FILTER (WHERE INSERT='S' OR UPDATE='S') FROM VENDEDOR
    UNION ALL SELECT 'PARAMETROS', count(*) FILTER (WHERE UPDATE='S') FROM PARAMETROS" |
    awk -F'|' '{printf "  %-22s %s\n", $1, $2}'
}
echo "demo: rows waiting for the web service before the run:"
pending | tee "$DEMO_HOME/.pending-before"
products_before=$(psql_demo -c "SELECT count(*) FROM PRODUTOS WHERE INSERT = 'S' OR UPDATE = 'S'")

# Earlier versions of this demo left an autostart entry starting this checkout's window without
# its home folder ("Base Invalid!" at every login): that exact entry is removed.
old_entry="${XDG_CONFIG_HOME:-$HOME/.config}/autostart/Quorvel.desktop"
if [ -f "$old_entry" ] && grep -qx "Exec=$ROOT/$BUILD/src/quorvel" "$old_entry"; then
  rm -f "$old_entry"
  echo "demo: removed $old_entry, left by an earlier demo run"
fi

# The agent refuses to start beside another process of the same executable file name.
agent=quorvel-headless
[ "$want_window" = 1 ] && [ -x "$BUILD/src/quorvel" ] && agent=quorvel
for p in /proc/[0-9]*; do
  if [ "$(basename "$(readlink "$p/exe" 2>/dev/null)")" = "$agent" ]; then
    taken "another $agent runs on this machine (process ${p#/proc/}); a second one would not start"
  fi
done

if [ "$want_window" = 1 ] && [ -x "$BUILD/src/quorvel" ]; then
  echo "demo: running the window (close it to end the demo)"
  # A demo writes no autostart entry: the next login starts nothing.
  "$BUILD/src/quorvel" --home "$DEMO_HOME" --no-autostart || true
else
  secs="${DEMO_SECONDS:-35}"
  echo "demo: running quorvel-headless for $secs seconds (Cadastros and Pedidos fire every 10 seconds," \
       "Produtos every 15, Delivery every 20)"
  timeout --signal=TERM "$secs" "$BUILD/src/quorvel-headless" --home "$DEMO_HOME" || true
fi

echo "demo: rows waiting for the web service after the run (rows outside the web's filters stay):"
pending | tee "$DEMO_HOME/.pending-after"
echo "demo: the web service received $(curl -sf "http://127.0.0.1:$WEB_PORT/_sim/requests" | grep -o '"resource":' | wc -l) requests"
echo "demo: the channels' status (quorvel-headless --status):"
"$BUILD/src/quorvel-headless" --home "$DEMO_HOME" --status || true
echo "demo: the day's log: $(ls "$DEMO_HOME"/Log/Erro_*.txt 2>/dev/null | head -1)"

# What moved, per channel.
sum() { awk '{ n += $2 } END { print n + 0 }' "$1"; }
uploaded=$(( $(sum "$DEMO_HOME/.pending-before") - $(sum "$DEMO_HOME/.pending-after") ))
products_after=$(psql_demo -c "SELECT count(*) FROM PRODUTOS WHERE INSERT = 'S' OR UPDATE = 'S'")
pictures=$(find "$FTP_DIR/data/fotos" -type f -name '*.webp' 2>/dev/null | wc -l)
orders=$(psql_demo -c "SELECT count(*) FROM PEDIDO")
statuses=$(curl -sf "http://127.0.0.1:$WEB_PORT/_sim/requests?resource=EnviaPedido" | grep -o '"resource":' | wc -l)
telesales=$(psql_demo -c "SELECT count(*) FROM TELEVENDAS")
sales=$(psql_demo -c "SELECT count(*) FROM SAIDA WHERE ID_POS IS NOT NULL")
movements=$(psql_demo -c "SELECT count(*) FROM MOV_PRODUTO")
deliveries=$(psql_demo -c "SELECT count(*) FROM DELIVERY")
jobs=$(psql_db "$PDV_DB" -c "SELECT count(*) FROM IMPRESSAO_PDV")
echo
echo "demo: what moved"
echo "  Cadastros  $uploaded reference rows uploaded to the web service"
echo "  Produtos   $(( products_before - products_after )) products uploaded (web service and Pos Controle)," \
     "$pictures pictures published by FTP"
echo "  Pedidos    $orders web orders and $telesales telesales orders written, their statuses sent back ($statuses requests)," \
     "$sales Pos Controle sales written ($movements stock movements)"
echo "  Delivery   $deliveries deliveries written, $jobs print jobs queued at the point of sale"
