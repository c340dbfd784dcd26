/*
 * Declares the person record and its special-price record as X-macro field lists. Each X entry
 * gives a field type from qv::fld, a field name and a column name; the column name is empty for
 * fields that the comments above mark as having no column. QV_RECORD expands a list inside its
 * class, and QV_RECORD_INFO in Pessoa.cpp expands the same list, so a field added, removed or
 * renamed in one list reaches both. TPessoaPreco comes first because TPessoa's PessoaPreco field
 * is a qv::fld::List of it. A person's prices enter that list through AdicionarPessoaPreco, which
 * builds each entry by copying the argument field by field.
 */
#pragma once
#include "shared/RecordJson.h"

namespace qv {

// A special price of one product for one person (table PESSOA_PRECO).
#define QV_TPESSOAPRECO_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")                 \
    X(qv::fld::Integer, IdPessoa, "ID_PESSOA")    \
    X(qv::fld::Integer, IdProduto, "ID_PRODUTO")  \
    X(qv::fld::Real, Preco, "PRECO")

// Has four fields, each with a column name, and no constructor of its own, so unlike TPessoa it
// gives no field a starting value. TPessoa::AdicionarPessoaPreco copies all four fields. A field
// added to QV_TPESSOAPRECO_FIELDS is not copied into appended prices until that method copies it
// too.
class TPessoaPreco {
public:
    // Expands QV_TPESSOAPRECO_FIELDS inside the class. Pessoa.cpp reads each field through a
    // getter named after it, such as Id(), and writes it through a setter with a Set prefix, such
    // as SetIdPessoa(). Renaming an entry therefore renames both accessors and breaks every caller
    // that uses the old name.
    QV_RECORD(TPessoaPreco, QV_TPESSOAPRECO_FIELDS)
};

// A person of the ERP's register (table PESSOA), in both directions. `ResumoFinanceiro` holds
// the person's open receivables as JSON text; `IdCliente`, `sCliente` and `sServidor` have no
// column; the special prices come from PESSOA_PRECO.
#define QV_TPESSOA_FIELDS(X) \
    X(qv::fld::Integer, Id, "ID")                                                         \
    X(qv::fld::String, Nome, "NOME")                                                      \
    X(qv::fld::String, Cel1, "CEL1")                                                      \
    X(qv::fld::String, Cel2, "CEL2")                                                      \
    X(qv::fld::String, Cartao_fidelidade, "CARTAO_FIDELIDADE")                            \
    X(qv::fld::String, Logradouro, "LOGRADOURO")                                          \
    X(qv::fld::String, Numero, "NUMERO")                                                  \
    X(qv::fld::String, Referencia, "REFERENCIA")                                          \
    X(qv::fld::String, Obs, "OBS")                                                        \
    X(qv::fld::String, Cep, "CEP")                                                        \
    X(qv::fld::String, Bairro, "BAIRRO")                                                  \
    X(qv::fld::String, Cidade, "CIDADE")                                                  \
    X(qv::fld::String, Cancelado, "CANCELADO")                                            \
    X(qv::fld::String, C, "C")                                                            \
    X(qv::fld::Date, Dt_nascimento, "DT_NASCIMENTO")                                      \
    X(qv::fld::String, F, "F")                                                            \
    X(qv::fld::String, T, "T")                                                            \
    X(qv::fld::String, Cnpj, "CNPJ")                                                      \
    X(qv::fld::String, Trabalha_tab_preco_compra, "TRABALHA_TAB_PRECO_COMPRA")            \
    X(qv::fld::Date, Dt_cadastro, "DT_CADASTRO")                                          \
    X(qv::fld::Integer, Crt, "CRT")                                                       \
    X(qv::fld::String, Cliente_nfce, "CLIENTE_NFCE")                                      \
    X(qv::fld::Integer, Id_forma_pagamento, "ID_FORMA_PAGAMENTO")                         \
    X(qv::fld::Integer, Id_agencia, "ID_AGENCIA")                                         \
    X(qv::fld::String, Portador, "PORTADOR")                                              \
    X(qv::fld::Integer, Id_vendedor, "ID_VENDEDOR")                                       \
    X(qv::fld::String, Contato, "CONTATO")                                                \
    X(qv::fld::String, Funcionario, "FUNCIONARIO")                                        \
    X(qv::fld::Real, Limite_credito, "LIMITE_CREDITO")                                    \
    X(qv::fld::Real, Juros, "JUROS")                                                      \
    X(qv::fld::Real, Multa, "MULTA")                                                      \
    X(qv::fld::Integer, Prazo_protesto, "PRAZO_PROTESTO")                                 \
    X(qv::fld::Integer, Tabela_padrao, "TABELA_PADRAO")                                   \
    X(qv::fld::String, Ddd, "DDD")                                                        \
    X(qv::fld::Real, Desconto_padrao, "DESCONTO_PADRAO")                                  \
    X(qv::fld::String, Condutor, "CONDUTOR")                                              \
    X(qv::fld::Integer, Tipo_pessoa, "TIPO_PESSOA")                                       \
    X(qv::fld::String, Fantasia, "FANTASIA")                                              \
    X(qv::fld::String, Optante_simples, "OPTANTE_SIMPLES")                                \
    X(qv::fld::String, Email, "EMAIL")                                                    \
    X(qv::fld::String, Contribuinte, "CONTRIBUINTE")                                      \
    X(qv::fld::String, Complemento, "COMPLEMENTO")                                        \
    X(qv::fld::String, Uf, "UF")                                                          \
    X(qv::fld::String, Pais, "PAIS")                                                      \
    X(qv::fld::String, Cod_pais, "COD_PAIS")                                              \
    X(qv::fld::String, Cod_municipio, "COD_MUNICIPIO")                                    \
    X(qv::fld::String, Inscricao_estadual, "INSCRICAO_ESTADUAL")                          \
    X(qv::fld::Real, Saldo, "SALDO")                                                      \
    X(qv::fld::String, Correntista, "CORRENTISTA")                                        \
    X(qv::fld::String, Cel3, "CEL3")                                                      \
    X(qv::fld::Real, Salario, "SALARIO")                                                  \
    X(qv::fld::String, Funcao, "FUNCAO")                                                  \
    X(qv::fld::String, Cep_cob, "CEP_COB")                                                \
    X(qv::fld::String, Cod_municipio_cob, "COD_MUNICIPIO_COB")                            \
    X(qv::fld::String, Logradouro_cob, "LOGRADOURO_COB")                                  \
    X(qv::fld::String, Numero_cob, "NUMERO_COB")                                          \
    X(qv::fld::String, Bairro_cob, "BAIRRO_COB")                                          \
    X(qv::fld::String, Cidade_cob, "CIDADE_COB")                                          \
    X(qv::fld::String, Uf_cob, "UF_COB")                                                  \
    X(qv::fld::String, Complemento_cob, "COMPLEMENTO_COB")                                \
    X(qv::fld::String, Cel1_cob, "CEL1_COB")                                              \
    X(qv::fld::String, Cel2_cob, "CEL2_COB")                                              \
    X(qv::fld::String, Cel3_cob, "CEL3_COB")                                              \
    X(qv::fld::String, Ddd_cob, "DDD_COB")                                                \
    X(qv::fld::String, Contato_cob, "CONTATO_COB")                                        \
    X(qv::fld::String, Email_cob, "EMAIL_COB")                                            \
    X(qv::fld::String, Cad_empresa, "CAD_EMPRESA")                                        \
    X(qv::fld::String, Cpf_cnpj, "CPF_CNPJ")                                              \
    X(qv::fld::String, Status, "STATUS")                                                  \
    X(qv::fld::String, Nome_fantasia, "NOME_FANTASIA")                                    \
    X(qv::fld::Integer, Dia_pgto_paldronix, "DIA_PGTO_PALDRONIX")                         \
    X(qv::fld::Integer, Qtd_licenca_paldronix, "QTD_LICENCA_PALDRONIX")                   \
    X(qv::fld::Real, Valor_paldronix, "VALOR_PALDRONIX")                                  \
    X(qv::fld::Integer, Dia_pgto_quentavoris, "DIA_PGTO_QUENTAVORIS")                     \
    X(qv::fld::Integer, Qtd_licenca_quentavoris, "QTD_LICENCA_QUENTAVORIS")               \
    X(qv::fld::Real, Valor_quentavoris, "VALOR_QUENTAVORIS")                              \
    X(qv::fld::Date, Dt_alteracao, "DT_ALTERACAO")                                        \
    X(qv::fld::String, Conta_dravomint, "CONTA_DRAVOMINT")                                \
    X(qv::fld::Real, Limite_faturamento, "LIMITE_FATURAMENTO")                            \
    X(qv::fld::String, Suspenso, "SUSPENSO")                                              \
    X(qv::fld::Date, Dt_suspensao, "DT_SUSPENSAO")                                        \
    X(qv::fld::String, Conjuge, "CONJUGE")                                                \
    X(qv::fld::String, Mae, "MAE")                                                        \
    X(qv::fld::String, Pai, "PAI")                                                        \
    X(qv::fld::Real, Comissao, "COMISSAO")                                                \
    X(qv::fld::Integer, Id_banco, "ID_BANCO")                                             \
    X(qv::fld::String, Inscricao_municipal, "INSCRICAO_MUNICIPAL")                        \
    X(qv::fld::Date, Dt_implantacao, "DT_IMPLANTACAO")                                    \
    X(qv::fld::Date, Fechamento_fiscal, "FECHAMENTO_FISCAL")                              \
    X(qv::fld::String, Paga_visita, "PAGA_VISITA")                                        \
    X(qv::fld::Real, Valor_adesao, "VALOR_ADESAO")                                        \
    X(qv::fld::String, Email_contabilidade, "EMAIL_CONTABILIDADE")                        \
    X(qv::fld::String, Tipo, "TIPO")                                                      \
    X(qv::fld::Real, Valor_desconto, "VALOR_DESCONTO")                                    \
    X(qv::fld::String, Agencia, "AGENCIA")                                                \
    X(qv::fld::String, Certificado_digital, "CERTIFICADO_DIGITAL")                        \
    X(qv::fld::String, Impressora, "IMPRESSORA")                                          \
    X(qv::fld::String, Leitor, "LEITOR")                                                  \
    X(qv::fld::String, Computador, "COMPUTADOR")                                          \
    X(qv::fld::String, Pgto_adesao, "PGTO_ADESAO")                                        \
    X(qv::fld::String, Pgto_impressora_leitor, "PGTO_IMPRESSORA_LEITOR")                  \
    X(qv::fld::Real, Valor_impressora, "VALOR_IMPRESSORA")                                \
    X(qv::fld::Real, Valor_leitor, "VALOR_LEITOR")                                        \
    X(qv::fld::String, Csc_homologacao, "CSC_HOMOLOGACAO")                                \
    X(qv::fld::String, Csc_producao, "CSC_PRODUCAO")                                      \
    X(qv::fld::String, Nome_contador, "NOME_CONTADOR")                                    \
    X(qv::fld::String, Telefone_contador, "TELEFONE_CONTADOR")                            \
    X(qv::fld::String, Senha_certificado, "SENHA_CERTIFICADO")                            \
    X(qv::fld::Date, Data_implantacao, "DATA_IMPLANTACAO")                                \
    X(qv::fld::String, Obs_geral, "OBS_GERAL")                                            \
    X(qv::fld::String, Cpfefisco, "CPFEFISCO")                                            \
    X(qv::fld::Integer, Tipo_sistema, "TIPO_SISTEMA")                                     \
    X(qv::fld::String, Id_token_homologacao, "ID_TOKEN_HOMOLOGACAO")                      \
    X(qv::fld::String, Id_token_producao, "ID_TOKEN_PRODUCAO")                            \
    X(qv::fld::String, Serial_certificado, "SERIAL_CERTIFICADO")                          \
    X(qv::fld::Date, Dt_cancelamento, "DT_CANCELAMENTO")                                  \
    X(qv::fld::Date, Dt_isencao_visita, "DT_ISENCAO_VISITA")                              \
    X(qv::fld::Real, Valor_visita, "VALOR_VISITA")                                        \
    X(qv::fld::String, Cliente_gerenciamento, "CLIENTE_GERENCIAMENTO")                    \
    X(qv::fld::String, Cliente_nfe, "CLIENTE_NFE")                                        \
    X(qv::fld::String, Informa_num_pedido_produto_nfe, "INFORMA_NUM_PEDIDO_PRODUTO_NFE")  \
    X(qv::fld::Integer, Pontos_fidelizacao, "PONTOS_FIDELIZACAO")                         \
    X(qv::fld::String, Regime_tributario, "REGIME_TRIBUTARIO")                            \
    X(qv::fld::String, Credenciamento, "CREDENCIAMENTO")                                  \
    X(qv::fld::String, Homologacao, "HOMOLOGACAO")                                        \
    X(qv::fld::String, Producao, "PRODUCAO")                                              \
    X(qv::fld::Date, Dt_credenciamento, "DT_CREDENCIAMENTO")                              \
    X(qv::fld::String, Certificado_empresa, "CERTIFICADO_EMPRESA")                        \
    X(qv::fld::String, Obs_certificado, "OBS_CERTIFICADO")                                \
    X(qv::fld::String, Implantacao, "IMPLANTACAO")                                        \
    X(qv::fld::String, Financeira, "FINANCEIRA")                                          \
    X(qv::fld::String, Administrativo, "ADMINISTRATIVO")                                  \
    X(qv::fld::String, Cargo, "CARGO")                                                    \
    X(qv::fld::String, Obs_interno, "OBS_INTERNO")                                        \
    X(qv::fld::String, Obs_externo, "OBS_EXTERNO")                                        \
    X(qv::fld::DateTime, Ultimo_backup, "ULTIMO_BACKUP")                                  \
    X(qv::fld::Integer, Tipo_regime, "TIPO_REGIME")                                       \
    X(qv::fld::String, Versao_sistema, "VERSAO_SISTEMA")                                  \
    X(qv::fld::String, Servidor, "SERVIDOR")                                              \
    X(qv::fld::Integer, Id_categoria, "ID_CATEGORIA")                                     \
    X(qv::fld::Date, Dt_reativacao, "DT_REATIVACAO")                                      \
    X(qv::fld::String, Senha_correntista, "SENHA_CORRENTISTA")                            \
    X(qv::fld::String, Gerador, "GERADOR")                                                \
    X(qv::fld::String, Vinculado, "VINCULADO")                                            \
    X(qv::fld::Real, Glp, "GLP")                                                          \
    X(qv::fld::Real, Glb, "GLB")                                                          \
    X(qv::fld::Real, Glc, "GLC")                                                          \
    X(qv::fld::String, Cod_loja_sitef, "COD_LOJA_SITEF")                                  \
    X(qv::fld::String, Usuario_cancelamento, "USUARIO_CANCELAMENTO")                      \
    X(qv::fld::Integer, Id_cancelamento, "ID_CANCELAMENTO")                               \
    X(qv::fld::String, Nao_verificar_sa, "NAO_VERIFICAR_SA")                              \
    X(qv::fld::String, Enviar_aviso, "ENVIAR_AVISO")                                      \
    X(qv::fld::Integer, Id_usuario_cancelamento, "ID_USUARIO_CANCELAMENTO")               \
    X(qv::fld::Time, Hr_cancelamento, "HR_CANCELAMENTO")                                  \
    X(qv::fld::String, Ip_externo, "IP_EXTERNO")                                          \
    X(qv::fld::String, Cliente_restrito, "CLIENTE_RESTRITO")                              \
    X(qv::fld::String, Certificado, "CERTIFICADO")                                        \
    X(qv::fld::String, Marcado, "MARCADO")                                                \
    X(qv::fld::String, Validar_campos_telefones, "VALIDAR_CAMPOS_TELEFONES")              \
    X(qv::fld::String, Gera_boleto_gerencianet, "GERA_BOLETO_GERENCIANET")                \
    X(qv::fld::String, Id_ifood, "ID_IFOOD")                                              \
    X(qv::fld::String, Rota_segunda_feira, "ROTA_SEGUNDA_FEIRA")                          \
    X(qv::fld::String, Rota_terca_feira, "ROTA_TERCA_FEIRA")                              \
    X(qv::fld::String, Rota_quarta_feira, "ROTA_QUARTA_FEIRA")                            \
    X(qv::fld::String, Rota_quinta_feira, "ROTA_QUINTA_FEIRA")                            \
    X(qv::fld::String, Rota_sexta_feira, "ROTA_SEXTA_FEIRA")                              \
    X(qv::fld::String, Rota_sabado, "ROTA_SABADO")                                        \
    X(qv::fld::Integer, Id_conta_contabil, "ID_CONTA_CONTABIL")                           \
    X(qv::fld::String, Cod_conta_contabil, "COD_CONTA_CONTABIL")                          \
    X(qv::fld::String, Implantado, "IMPLANTADO")                                          \
    X(qv::fld::String, Sincronizacao_pendente, "SINCRONIZACAO_PENDENTE")                  \
    X(qv::fld::Integer, Id_tipo, "ID_TIPO")                                               \
    X(qv::fld::Integer, Id_grupo_economico, "ID_GRUPO_ECONOMICO")                         \
    X(qv::fld::Integer, Qtd_dias_liberacao, "QTD_DIAS_LIBERACAO")                         \
    X(qv::fld::Integer, Id_indicacao, "ID_INDICACAO")                                     \
    X(qv::fld::String, Tipo_indicacao, "TIPO_INDICACAO")                                  \
    X(qv::fld::Date, Dt_validade_certificado, "DT_VALIDADE_CERTIFICADO")                  \
    X(qv::fld::Real, Outras_adesao, "OUTRAS_ADESAO")                                      \
    X(qv::fld::Real, Adesao_app, "ADESAO_APP")                                            \
    X(qv::fld::Real, Adesao_cardapio, "ADESAO_CARDAPIO")                                  \
    X(qv::fld::Integer, Qtd_licenca_app, "QTD_LICENCA_APP")                               \
    X(qv::fld::String, Cardapio, "CARDAPIO")                                              \
    X(qv::fld::String, Url_cardapio, "URL_CARDAPIO")                                      \
    X(qv::fld::String, Usuario_cardapio, "USUARIO_CARDAPIO")                              \
    X(qv::fld::String, Login_cardapio, "LOGIN_CARDAPIO")                                  \
    X(qv::fld::String, Senha_cardapio, "SENHA_CARDAPIO")                                  \
    X(qv::fld::String, Coletor, "COLETOR")                                                \
    X(qv::fld::String, Grelvona_mob, "GRELVONA_MOB")                                      \
    X(qv::fld::String, ResumoFinanceiro, "")                                              \
    X(qv::fld::Integer, IdCliente, "")                                                    \
    X(qv::fld::Integer, IdServidor, "ID_SERVIDOR")                                        \
    X(qv::fld::String, Update, "UPDATE")                                                  \
    X(qv::fld::String, Insert, "INSERT")                                                  \
    X(qv::fld::String, Filial, "FILIAL")                                                  \
    X(qv::fld::String, sCliente, "")                                                      \
    X(qv::fld::String, sServidor, "")                                                     \
    X(qv::fld::List<TPessoaPreco>, PessoaPreco, "")

// Holds the person's columns, the values that have no column (ResumoFinanceiro, IdCliente,
// sCliente, sServidor) and the PessoaPreco list. Pessoa.cpp refers to each stored field as F
// followed by the field name, so sCliente lives in FsCliente and PessoaPreco in FPessoaPreco. The
// constructor and AdicionarPessoaPreco both depend on those member names.
class TPessoa {
public:
    // Sets only sCliente and sServidor, both to "N". Every other field is left to whatever
    // initialization QV_RECORD and its qv::fld type provide.
    TPessoa();
    // Appends a copy of the price (Id, IdPessoa, IdProduto, Preco); the caller keeps the argument.
    TPessoaPreco& AdicionarPessoaPreco(const TPessoaPreco& oPessoaPreco);
    // Expands QV_TPESSOA_FIELDS, the same list that Pessoa.cpp passes to QV_RECORD_INFO for this
    // class. The constructor's initializer list names FsCliente and FsServidor, so renaming or
    // removing the sCliente or sServidor entry breaks that constructor. Likewise,
    // AdicionarPessoaPreco calls FPessoaPreco.Add() and expects a TPessoaPreco back, so the
    // PessoaPreco entry must stay a qv::fld::List of TPessoaPreco.
    QV_RECORD(TPessoa, QV_TPESSOA_FIELDS)
};

}  // namespace qv
