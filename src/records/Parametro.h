/*
 * Declares TParametro, one flat record whose members QV_RECORD builds from the X-macro list;
 * QV_RECORD and the fld types reach this file through shared/RecordJson.h, its only include.
 * Unlike the other records, it does not append QV_REGISTRATION_TAIL_FIELDS, so it has no Cliente
 * or Servidor members and its constructor sets only Valida_Estoque_Sinc and Margem_Estoque_Sinc.
 * The list covers database and mail connection settings, site colours, links and texts, company
 * address, emitter data and ten price names. Most entries are Strings. The macro visits the
 * entries in the order written.
 */
#pragma once
#include "shared/RecordJson.h"

namespace qv {

// The store-wide parameters sent to the web service (one row of PARAMETROS). The logo and the
// "about" photo name are never filled: the files themselves are published separately.
#define QV_TPARAMETRO_FIELDS(X) \
    X(qv::fld::String, Valida_Estoque_Sinc, "VALIDA_ESTOQUE_SINC")                                        \
    X(qv::fld::Real, Margem_Estoque_Sinc, "MARGEM_ESTOQUE_SINC")                                          \
    X(qv::fld::String, SITE_HOST_MYSQL, "SITE_HOST_MYSQL")                                                \
    X(qv::fld::String, SITE_BASE_MYSQL, "SITE_BASE_MYSQL")                                                \
    X(qv::fld::String, SITE_USER_MYSQL, "SITE_USER_MYSQL")                                                \
    X(qv::fld::String, SITE_PASS_MYSQL, "SITE_PASS_MYSQL")                                                \
    X(qv::fld::String, SITE_HOST_SMTP, "SITE_HOST_SMTP")                                                  \
    X(qv::fld::String, SITE_BASE_SMTP, "SITE_BASE_SMTP")                                                  \
    X(qv::fld::String, SITE_USER_SMTP, "SITE_USER_SMTP")                                                  \
    X(qv::fld::String, SITE_PASS_SMTP, "SITE_PASS_SMTP")                                                  \
    X(qv::fld::String, SITE_TITULO_SMTP, "SITE_TITULO_SMTP")                                              \
    X(qv::fld::String, SITE_EMAIL_TITULO_SMTP, "SITE_EMAIL_TITULO_SMTP")                                  \
    X(qv::fld::String, SITE_EMAIL, "SITE_EMAIL")                                                          \
    X(qv::fld::String, SITE_EMAIL_CONTATO_NOTIFICACAO, "SITE_EMAIL_CONTATO_NOTIFICACAO")                  \
    X(qv::fld::String, SITE_EMAIL_CONTATO_TITULO, "SITE_EMAIL_CONTATO_TITULO")                            \
    X(qv::fld::String, SITE_MSG_PADRAO_EMAIL, "SITE_MSG_PADRAO_EMAIL")                                    \
    X(qv::fld::String, SITE_COR_PRINCIPAL, "SITE_COR_PRINCIPAL")                                          \
    X(qv::fld::String, SITE_COR_BG_LOGO, "SITE_COR_BG_LOGO")                                              \
    X(qv::fld::String, SITE_COR_BG_MENU_LATERAL, "SITE_COR_BG_MENU_LATERAL")                              \
    X(qv::fld::String, SITE_COR_BARRA_SUPERIOR, "SITE_COR_BARRA_SUPERIOR")                                \
    X(qv::fld::String, SITE_COR_BARRA_SUPERIOR2, "SITE_COR_BARRA_SUPERIOR2")                              \
    X(qv::fld::String, SITE_COR_BG_MENU, "SITE_COR_BG_MENU")                                              \
    X(qv::fld::String, SITE_COR_FONTE_BARRA_SUPERIOR, "SITE_COR_FONTE_BARRA_SUPERIOR")                    \
    X(qv::fld::String, SITE_COR_BG_FOOTER, "SITE_COR_BG_FOOTER")                                          \
    X(qv::fld::String, SITE_COR_FONTE_FOOTER, "SITE_COR_FONTE_FOOTER")                                    \
    X(qv::fld::String, SITE_LOGO_PRINCIPAL, "")                                                           \
    X(qv::fld::String, SITE_URL, "SITE_URL")                                                              \
    X(qv::fld::String, SITE_URL_IMG, "SITE_URL_IMG")                                                      \
    X(qv::fld::String, SITE_URL_API, "SITE_URL_API")                                                      \
    X(qv::fld::Integer, SITE_QTD_PROD_PAGINA, "SITE_QTD_PROD_PAGINA")                                     \
    X(qv::fld::String, SITE_POLITICA_ENTREGA, "SITE_POLITICA_ENTREGA")                                    \
    X(qv::fld::String, SITE_POLITICA_PROMOCAO, "SITE_POLITICA_PROMOCAO")                                  \
    X(qv::fld::String, SITE_POLITICA_PARCELAMENTO, "SITE_POLITICA_PARCELAMENTO")                          \
    X(qv::fld::String, SITE_POLITICA_PRIVACIDADE, "SITE_POLITICA_PRIVACIDADE")                            \
    X(qv::fld::String, SITE_POLITICA_TROCA, "SITE_POLITICA_TROCA")                                        \
    X(qv::fld::String, SITE_TERMO_USO, "SITE_TERMO_USO")                                                  \
    X(qv::fld::String, SITE_HORARIO, "SITE_HORARIO")                                                      \
    X(qv::fld::String, SITE_LINK_WHATSAPP, "SITE_LINK_WHATSAPP")                                          \
    X(qv::fld::String, SITE_LINK_INSTAGRAM, "SITE_LINK_INSTAGRAM")                                        \
    X(qv::fld::String, SITE_LINK_FACEBOOK, "SITE_LINK_FACEBOOK")                                          \
    X(qv::fld::String, SITE_LINK_MAPS, "SITE_LINK_MAPS")                                                  \
    X(qv::fld::String, SITE_LINK_GOOGLE_MANAGER, "SITE_LINK_GOOGLE_MANAGER")                              \
    X(qv::fld::String, SITE_NOME_EMPRESA, "SITE_NOME_EMPRESA")                                            \
    X(qv::fld::String, SITE_RAZAO, "SITE_RAZAO")                                                          \
    X(qv::fld::String, SITE_CEP, "SITE_CEP")                                                              \
    X(qv::fld::String, SITE_TELEFONE, "SITE_TELEFONE")                                                    \
    X(qv::fld::String, SITE_LOGRADOURO, "SITE_LOGRADOURO")                                                \
    X(qv::fld::String, SITE_NUMERO, "SITE_NUMERO")                                                        \
    X(qv::fld::String, SITE_BAIRRO, "SITE_BAIRRO")                                                        \
    X(qv::fld::String, SITE_CIDADE, "SITE_CIDADE")                                                        \
    X(qv::fld::String, SITE_COMPLEMENTO, "SITE_COMPLEMENTO")                                              \
    X(qv::fld::String, SITE_REFERENCIA, "SITE_REFERENCIA")                                                \
    X(qv::fld::Real, SITE_FRETE, "SITE_FRETE")                                                            \
    X(qv::fld::String, SITE_MSG_BOAS_VINDAS, "SITE_MSG_BOAS_VINDAS")                                      \
    X(qv::fld::String, SITE_SOBRE, "SITE_SOBRE")                                                          \
    X(qv::fld::String, SITE_TEMPO_MEDIO_ENTREGA, "SITE_TEMPO_MEDIO_ENTREGA")                              \
    X(qv::fld::Real, SITE_PEDIDO_MINIMO, "SITE_PEDIDO_MINIMO")                                            \
    X(qv::fld::String, SITE_FOTO_DESCRICAO_SOBRE, "")                                                     \
    X(qv::fld::Integer, SITE_TIPO_ACESSO, "SITE_TIPO_ACESSO")                                             \
    X(qv::fld::String, SITE_PARCELAMENTO1, "SITE_PARCELAMENTO1")                                          \
    X(qv::fld::String, SITE_PARCELAMENTO2, "SITE_PARCELAMENTO2")                                          \
    X(qv::fld::String, SITE_MAIOR_PRECO_ACOMP_WEB, "SITE_MAIOR_PRECO_ACOMP_WEB")                          \
    X(qv::fld::String, SITE_FRETE_RAIO, "SITE_FRETE_RAIO")                                                \
    X(qv::fld::String, SITE_TRABALHA_FOTO_TELEVENDAS_TORMELIX, "SITE_TRABALHA_FOTO_TELEVENDAS_TORMELIX")  \
    X(qv::fld::String, SITE_TRABALHA_LIMITE_TELEVENDAS, "SITE_TRABALHA_LIMITE_TELEVENDAS")                \
    X(qv::fld::String, SITE_ESCONDE_TABELA_PADRAO, "SITE_ESCONDE_TABELA_PADRAO")                          \
    X(qv::fld::String, SITE_TRABALHA_FLEX, "SITE_TRABALHA_FLEX")                                          \
    X(qv::fld::String, SITE_PERMITE_EDITAR_PRECO_TEL, "SITE_PERMITE_EDITAR_PRECO_TEL")                    \
    X(qv::fld::String, ESCOLHE_CAB_IMPRESSAO_TEL, "ESCOLHE_CAB_IMPRESSAO_TEL")                            \
    X(qv::fld::String, NOME, "NOME")                                                                      \
    X(qv::fld::String, TEL, "TEL")                                                                        \
    X(qv::fld::String, EMAIL, "EMAIL")                                                                    \
    X(qv::fld::String, EXIBIR_DTHR_LANC_PROD_TEL, "EXIBIR_DTHR_LANC_PROD_TEL")                            \
    X(qv::fld::String, IMPRIMIR_RECIBO_TELEVENDAS_1VIA, "IMPRIMIR_RECIBO_TELEVENDAS_1VIA")                \
    X(qv::fld::String, DT_FINALIZACAO_TELEVENDAS, "DT_FINALIZACAO_TELEVENDAS")                            \
    X(qv::fld::String, DT_CRIACAO_TELEVENDAS, "DT_CRIACAO_TELEVENDAS")                                    \
    X(qv::fld::String, IMPRIME_TELEVENDAS_SIMETRICA, "IMPRIME_TELEVENDAS_SIMETRICA")                      \
    X(qv::fld::String, EXIBE_HORA_IMPRESSAO_TELEVENDAS, "EXIBE_HORA_IMPRESSAO_TELEVENDAS")                \
    X(qv::fld::String, TRABALHA_QTD_QUILO_TEL, "TRABALHA_QTD_QUILO_TEL")                                  \
    X(qv::fld::Integer, COR_TITULO_TEL_BACKGROUND, "COR_TITULO_TEL_BACKGROUND")                           \
    X(qv::fld::Integer, COR_TITULO_TEL_LETRA, "COR_TITULO_TEL_LETRA")                                     \
    X(qv::fld::Integer, QTD_CASAS_DECIMAIS_TEL, "QTD_CASAS_DECIMAIS_TEL")                                 \
    X(qv::fld::String, EMITCNPJ, "EMITCNPJ")                                                              \
    X(qv::fld::String, EMITINSCEST, "EMITINSCEST")                                                        \
    X(qv::fld::String, EMITRAZAO, "EMITRAZAO")                                                            \
    X(qv::fld::String, EMITFANTASIA, "EMITFANTASIA")                                                      \
    X(qv::fld::String, EMITFONE, "EMITFONE")                                                              \
    X(qv::fld::String, EMITCEP, "EMITCEP")                                                                \
    X(qv::fld::String, EMITLOGRADOURO, "EMITLOGRADOURO")                                                  \
    X(qv::fld::String, EMITNUMERO, "EMITNUMERO")                                                          \
    X(qv::fld::String, EMITCOMPLEMENTO, "EMITCOMPLEMENTO")                                                \
    X(qv::fld::String, EMITBAIRRO, "EMITBAIRRO")                                                          \
    X(qv::fld::String, EMITCODCIDADE, "EMITCODCIDADE")                                                    \
    X(qv::fld::String, EMITCIDADE, "EMITCIDADE")                                                          \
    X(qv::fld::String, EMITUF, "EMITUF")                                                                  \
    X(qv::fld::String, EMITCRT, "EMITCRT")                                                                \
    X(qv::fld::Integer, INDICE_TAB_MAX_FLEX, "INDICE_TAB_MAX_FLEX")                                       \
    X(qv::fld::Integer, INDICE_TAB_MIN_FLEX, "INDICE_TAB_MIN_FLEX")                                       \
    X(qv::fld::String, OBS_FIXA_TELEVENDAS, "OBS_FIXA_TELEVENDAS")                                        \
    X(qv::fld::String, NOME_PRECO_VENDA1, "NOME_PRECO_VENDA1")                                            \
    X(qv::fld::String, NOME_PRECO_VENDA2, "NOME_PRECO_VENDA2")                                            \
    X(qv::fld::String, NOME_PRECO_VENDA3, "NOME_PRECO_VENDA3")                                            \
    X(qv::fld::String, NOME_PRECO_VENDA4, "NOME_PRECO_VENDA4")                                            \
    X(qv::fld::String, NOME_PRECO_VENDA5, "NOME_PRECO_VENDA5")                                            \
    X(qv::fld::String, NOME_PRECO_VENDA6, "NOME_PRECO_VENDA6")                                            \
    X(qv::fld::String, NOME_PRECO_VENDA7, "NOME_PRECO_VENDA7")                                            \
    X(qv::fld::String, NOME_PRECO_VENDA8, "NOME_PRECO_VENDA8")                                            \
    X(qv::fld::String, NOME_PRECO_VENDA9, "NOME_PRECO_VENDA9")                                            \
    X(qv::fld::String, NOME_PRECO_VENDA10, "NOME_PRECO_VENDA10")                                          \
    X(qv::fld::String, STATUS_CARDAPIO, "STATUS_CARDAPIO")

// Every entry except the two with empty column strings uses its own identifier as its column
// string; only Valida_Estoque_Sinc and Margem_Estoque_Sinc differ, and only in letter case. Adding
// a column therefore normally means one more X line whose name and string match. The last entry,
// STATUS_CARDAPIO, has no trailing backslash. A new entry appended after it needs a backslash
// added on that line, or the macro definition ends early and the new line falls outside it.
class TParametro {
public:
    // Defined in Parametro.cpp, it gives a fresh record Valida_Estoque_Sinc "N" and
    // Margem_Estoque_Sinc 0, the same "N" starting value the other records give their Cliente and
    // Servidor members. Every other member is left to whatever default construction its fld type
    // provides.
    TParametro();
    // The types are not uniform across similar settings. The SITE_COR_ colours are Strings, while
    // COR_TITULO_TEL_BACKGROUND and COR_TITULO_TEL_LETRA are Integers. DT_FINALIZACAO_TELEVENDAS
    // and DT_CRIACAO_TELEVENDAS are Strings rather than Date fields, so code reading them gets
    // text, not a date. Margem_Estoque_Sinc, SITE_FRETE and SITE_PEDIDO_MINIMO are the only Real
    // entries. SITE_QTD_PROD_PAGINA, SITE_TIPO_ACESSO, the two COR_TITULO_TEL_ fields,
    // QTD_CASAS_DECIMAIS_TEL and the two INDICE_TAB_ fields are the Integer ones.
    QV_RECORD(TParametro, QV_TPARAMETRO_FIELDS)
};

}  // namespace qv
