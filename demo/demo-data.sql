-- A small believable store for the demo: every reference table flagged for upload.

INSERT INTO SECAO (DESCRICAO, WEB, FOTO_DESCRICAO, ORDEM_EXIBICAO_SITE, INSERT, UPDATE) VALUES
  ('Padaria', 'S', 'padaria.webp', 1, 'S', 'N'),
  ('Confeitaria', 'S', 'confeitaria.webp', 2, 'S', 'N'),
  ('Bebidas', 'S', 'bebidas.webp', 3, 'N', 'S'),
  ('Uso interno', 'N', NULL, 9, 'S', 'N');

INSERT INTO GRUPO (ID, DESCRICAO, ID_SECAO, ID_IMPRESSORA, WEB, ATIVO_CARDAPIO, ORDEM_EXIBICAO_SITE, INSERT, UPDATE) VALUES
  (1, 'Pães', 1, 1, 'S', 'S', 1, 'S', 'N'),
  (2, 'Salgados', 1, 1, 'S', 'S', 2, 'S', 'N'),
  (3, 'Bolos e tortas', 2, 2, 'S', 'S', 3, 'S', 'N'),
  (4, 'Refrigerantes', 3, 0, 'S', 'S', 4, 'N', 'S'),
  (5, 'Cafés', 3, 2, 'S', 'N', 5, 'S', 'N'),
  (10000, 'Diversos (não sincroniza)', 1, 0, 'S', 'N', 99, 'S', 'S');

INSERT INTO FRETE (LOCALIDADE, CIDADE, CEP_INICIAL, CEP_FINAL, VALOR, STATUS, FRETE_GRATIS_APARTIR, TEMPO_MEDIO) VALUES
  ('Centro', 'Campinas', '13010-000', '13019-999', 6.50, 'A', 80.00, 30),
  ('Cambuí', 'Campinas', '13020-000', '13029-999', 8.00, 'A', 100.00, 40),
  ('Barão Geraldo', 'Campinas', '13080-000', '13089-999', 12.00, 'A', NULL, 55);

INSERT INTO FRETE_RAIO (ID, DE, ATE, VALOR) VALUES
  (1, 0, 2.5, 5.00), (2, 2.5, 5, 8.50), (3, 5, 10, 14.00), (0, 0, 0, 0);

INSERT INTO BANNER (ORDEM, DESCRICAO, FOTO_DESCRICAO, FOTO_DESCRICAO2, LINK) VALUES
  (1, 'Pão francês quentinho toda hora', 'banner-pao.webp', 'banner-pao-m.webp', 'https://loja.example/padaria'),
  (2, 'Bolos de festa sob encomenda', 'banner-bolo.webp', 'banner-bolo-m.webp', 'https://loja.example/bolos');

INSERT INTO CUPOM_DESCONTO (CODIGO, CAMPANHA, DATA_VALIDADE, QUANTIDADE, VALOR) VALUES
  ('BEMVINDO10', 'Primeira compra', CURRENT_DATE + 60, 500, 10.00),
  ('NATAL15', 'Natal', CURRENT_DATE + 20, 200, 15.00);

INSERT INTO FABRICANTE (NOME, STATUS, FOTO_DESCRICAO) VALUES
  ('Moinho Paulista', 'A', 'moinho.webp'),
  ('Laticínios Serra Azul', 'A', 'serra-azul.webp'),
  ('Café do Sítio', 'A', 'cafe-sitio.webp');

INSERT INTO GRUPO_ACOMPANHAMENTO (ID, NOME, TIPO, QTD, WEB) VALUES
  (1, 'Recheios', 'U', 1, 'S'), (2, 'Adicionais', 'M', 3, 'S'), (3, 'Só balcão', 'U', 1, 'N');

INSERT INTO FORMA_PAGAMENTO (DESCRICAO, TIPO, TAXA, DT_CADASTRO, WEB) VALUES
  ('Dinheiro', 'DINHEIRO', 0, '2024-01-10', 'S'),
  ('Cartão de crédito', 'CARTAO', 3.49, '2024-01-10', 'S'),
  ('Pix', 'PIX', 0.99, '2024-06-01', 'S');
INSERT INTO FORMA_PAGAMENTO_DETALHE (ID_FORMA_PAGAMENTO, PARCELAS, DIAS, ACRESCIMO) VALUES
  (2, 1, 30, 0), (2, 2, 60, 1.50), (2, 3, 90, 2.90);

INSERT INTO VENDEDOR (NOME, COMISSAO, TELEFONE, DT_CADASTRO, WEB) VALUES
  ('Ana Souza', 2.5, '(19) 99876-5432', '2023-03-01', 'S'),
  ('Bruno Lima', 2.0, '(19) 98765-4321', '2024-08-15', 'S');

-- Two stock locations and a few products for the products channel (new on the web and at Pos
-- Controle), one with extra bar codes.
INSERT INTO ESTOQUE (ID, NOME, STATUS) VALUES (1, 'LOJA', 'A'), (1000, 'DEPOSITO', 'A');
INSERT INTO PRODUTOS (ID, ID_GRUPO, ID_SECAO, NOME, CODIGO, WEB, PRECO_WEB, NOME_WEB, DESCRICAO_WEB, UNIDADE,
                      PRECO_VENDA, ESTOQUE, LOJA, DEPOSITO, NCM, CFOP_NFCE, CST, ICMSSAIDA, INSERT, UPDATE) VALUES
  (1, 1, 1, 'PAO FRANCES KG', '1001', 'S', 18.90, 'Pão francês (kg)', 'Assado a cada hora', 'KG', 18.90, 40, 25.5, 14.5,
   '19059090', '5102', '0102', 0, 'S', 'N'),
  (2, 3, 2, 'BOLO DE CENOURA', '2001', 'S', 32.00, 'Bolo de cenoura com chocolate', 'Fatia generosa', 'UN', 32.00,
   6, 6, 0, '19059020', '5102', '0102', 0, 'S', 'N'),
  (3, 4, 3, 'REFRIGERANTE COLA 2L', '3001', 'S', 11.50, 'Refrigerante de cola 2 L', NULL, 'UN', 11.50, 48, 12, 36,
   '22021000', '5405', '0500', 0, 'S', 'N'),
  (4, 1, 1, 'SACOLA PLASTICA', '9001', 'N', NULL, NULL, NULL, 'UN', 0.10, 500, 500, 0,
   '39232190', '5102', '0102', 0, 'S', 'N');
INSERT INTO PRODUTO_CODIGO (ID_PRODUTO, CODIGO, NOME, MULTIPLICADOR) VALUES
  (3, '7891234567895', 'Unidade', 1), (3, '17891234567892', 'Fardo com 6', 6);

-- The store's settings: every day open all day, the registration channel on a short period and
-- its switches on; the web service and Pos Controle are the simulated peers on loopback.
INSERT INTO PARAMETROS (
    UPDATE, SITE_RDW_HOST, SITE_RDW_PORT, SITE_RDW_BASE,
    SITE_TIMER_CADASTRO, SITE_TIMER_PRODUTO, SITE_TIMER_PEDIDO, SITE_TIMER_DELIVERY,
    SITE_DOMINGO, SITE_DOMINGO_ABRE, SITE_DOMINGO_FECHA, SITE_SEGUNDA, SITE_SEGUNDA_ABRE, SITE_SEGUNDA_FECHA,
    SITE_TERCA, SITE_TERCA_ABRE, SITE_TERCA_FECHA, SITE_QUARTA, SITE_QUARTA_ABRE, SITE_QUARTA_FECHA,
    SITE_QUINTA, SITE_QUINTA_ABRE, SITE_QUINTA_FECHA, SITE_SEXTA, SITE_SEXTA_ABRE, SITE_SEXTA_FECHA,
    SITE_SABADO, SITE_SABADO_ABRE, SITE_SABADO_FECHA,
    SITE_STATUS_CADASTRO, SITE_STATUS_PRODUTO, SITE_STATUS_PEDIDO, SITE_STATUS_DELIVERY,
    SITE_SINC_PARAMETROS, SITE_SINC_SECAO, SITE_SINC_GRUPO, SITE_SINC_FRETE, SITE_SINC_FRETE_RAIO,
    SITE_SINC_BANNER, SITE_SINC_CUPOM_DESCONTO, SITE_SINC_FABRICANTE, SITE_SINC_GRUPO_ACOMP,
    SITE_SINC_FORMA_PGTO, SITE_SINC_VENDEDOR, SITE_SINC_PRODUTO,
    SITE_POS_CONTROLE_KEY, SITE_POS_CONTROLE_USER, SITE_POS_CONTROLE_PASS, SITE_POS_CONTROLE_URL,
    SITE_ACEITA_AUTOMATICO,
    VALIDA_ESTOQUE_SINC, MARGEM_ESTOQUE_SINC, SITE_HOST_MYSQL, SITE_BASE_MYSQL, SITE_USER_MYSQL, SITE_PASS_MYSQL,
    SITE_HOST_SMTP, SITE_USER_SMTP, SITE_PASS_SMTP, SITE_EMAIL, SITE_COR_PRINCIPAL, SITE_URL,
    SITE_QTD_PROD_PAGINA, SITE_NOME_EMPRESA, SITE_RAZAO, SITE_CEP, SITE_TELEFONE, SITE_LOGRADOURO,
    SITE_NUMERO, SITE_BAIRRO, SITE_CIDADE, SITE_FRETE, SITE_PEDIDO_MINIMO, SITE_TEMPO_MEDIO_ENTREGA,
    SITE_HORARIO, NOME_PRECO_VENDA1, NOME_PRECO_VENDA2, EMITCNPJ, EMITRAZAO, EMITUF)
VALUES (
    'S', '127.0.0.1', '18080', '12345678000199',
    10, 600, 600, 600,
    'S', '00:00', '23:59:59', 'S', '00:00', '23:59:59', 'S', '00:00', '23:59:59', 'S', '00:00', '23:59:59',
    'S', '00:00', '23:59:59', 'S', '00:00', '23:59:59', 'S', '00:00', '23:59:59',
    'S', 'N', 'N', 'N',
    'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S',
    'sim-subscription-key', 'padaria', 'senha-pos-demo', 'http://127.0.0.1:18081/',
    'N',
    'S', 5, 'db.loja.example', 'loja', 'loja_app', 'senha-mysql-demo',
    'smtp.loja.example', 'contato@loja.example', 'senha-smtp-demo', 'contato@loja.example', '#8a3b12',
    'https://loja.example', 24, 'Padaria São João', 'Padaria São João Ltda', '13010-000', '(19) 3232-1000',
    'Rua Barão de Jaguara', '1000', 'Centro', 'Campinas', 6.5, 25, '40 minutos',
    'Todos os dias, das 6h às 22h', 'Varejo', 'Atacado', '12345678000199', 'Padaria São João Ltda', 'SP');

-- ---- The whole job: the four channels -------------------------------------------------------
-- Every channel switched on today, on short periods: Cadastros and Pedidos every 10 s, Produtos
-- every 15 s, Delivery every 20 s (so the web orders the Pedidos channel writes at 10 s become
-- deliveries at 20 s). The orders channel downloads web orders, telesales orders and the day's
-- Pos Controle sales and sends the orders' statuses back; the delivery channel turns web orders
-- into deliveries with their print jobs; the products channel publishes the photos by FTP.
UPDATE PARAMETROS SET
  SITE_TIMER_CADASTRO = 10, SITE_TIMER_PRODUTO = 15, SITE_TIMER_PEDIDO = 10, SITE_TIMER_DELIVERY = 20,
  SITE_STATUS_PRODUTO = 'S', SITE_STATUS_PEDIDO = 'S', SITE_STATUS_DELIVERY = 'S',
  SITE_SINC_REC_PEDIDO = 'S', SITE_SINC_ENV_PEDIDO = 'S', SITE_SINC_REC_TELEVENDAS = 'S',
  SITE_SINC_ENV_TELEVENDAS = 'S', SITE_SINC_DELIVERY = 'S', SITE_SINC_FOTO_PRODUTO = 'S',
  SITE_FTP_USER = 'fotos', SITE_FTP_PASS = 'senha-ftp-demo', SITE_FTP_PORT = '5999',
  SITE_FTP_DIRO = 'fotos-produtos', SITE_FTP_DIRD = 'fotos/',
  STATUS_PADRAO_DELIVERY = 'EM PREPARO',
  TIPO_COMISSAO = 1, ID_ESTOQUE_TELEVENDAS_ORIGEM = 1, INDICE_TAB_MAX_FLEX = 3, INDICE_TAB_MIN_FLEX = 1,
  -- The issuing company, scrambled as the ERP keeps it (key: ScrambleKey of the demo's config.ini).
  EMITCNPJ = 'BBCBAD:Q323JDR', EMITINSCEST = 'CDD?>A7N934I', EMITRAZAO = 'aQTO^WD9VCR9UhbU9hmLN',
  EMITFANTASIA = 'aQTO^WD9VCR9UhbU', EMITFONE = 'BIC@?@4I32', EMITCEP = 'BC@?<>3I',
  EMITLOGRADOURO = 'ceQ.NOUZR"G^+cbMn]kI', EMITNUMERO = 'B@@>', EMITCOMPLEMENTO = '',
  EMITBAIRRO = 'TU^b^]', EMITCODCIDADE = 'DE@GA>5', EMITCIDADE = 'TQ]^U\Dl', EMITUF = 'd`', EMITCRT = 'B';

-- The products as the web store knows them (web numbers 5001 ...), which the orders refer to;
-- bread and cake go to the kitchen printer; prices and commissions for the telesales.
UPDATE PRODUTOS SET ID_SERVIDOR = 5000 + ID, PRECO_VENDA1 = PRECO_VENDA, PRECO_VENDA3 = PRECO_VENDA * 1.2,
  COMISSAO = 2, BAIXA_NA_VENDA = 'S', IMPRIME_COZINHA = CASE WHEN ID IN (1, 2) THEN 'S' ELSE 'N' END;
-- The payment forms as the web store numbers them (web orders pay with 3: Pix).
-- Their kinds as the point of sale numbers them (1 cash, 2 card, 4 Pix).
UPDATE FORMA_PAGAMENTO SET NOME = DESCRICAO, ID_SERVIDOR = 300 + ID,
  TIPO = CASE DESCRICAO WHEN 'Dinheiro' THEN '1' WHEN 'Cartão de crédito' THEN '2' ELSE '4' END,
  IDENTIFICADOR_WEB = CASE DESCRICAO WHEN 'Dinheiro' THEN 1 WHEN 'Cartão de crédito' THEN 2 ELSE 3 END;
