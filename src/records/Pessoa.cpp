/*
 * Registers record info for TPessoaPreco and TPessoa and makes a new person's sCliente and
 * sServidor "N".
 */
#include "records/Pessoa.h"

namespace qv {

QV_RECORD_INFO(TPessoaPreco, QV_TPESSOAPRECO_FIELDS)
QV_RECORD_INFO(TPessoa, QV_TPESSOA_FIELDS)

TPessoa::TPessoa() : FsCliente("N"), FsServidor("N") {}

// Copies all four price fields into the entry that Add() appends, then returns that entry rather
// than the argument.
TPessoaPreco& TPessoa::AdicionarPessoaPreco(const TPessoaPreco& oPessoaPreco) {
    TPessoaPreco& p = FPessoaPreco.Add();
    p.SetId(oPessoaPreco.Id());
    p.SetIdPessoa(oPessoaPreco.IdPessoa());
    p.SetIdProduto(oPessoaPreco.IdProduto());
    p.SetPreco(oPessoaPreco.Preco());
    return p;
}

}  // namespace qv
