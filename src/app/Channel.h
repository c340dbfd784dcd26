#pragma once
#include <array>
#include <optional>
#include <string>

namespace qv {

// The four channels of the window, in column order.
enum class TChannel { Cadastros = 0, Produtos = 1, Pedidos = 2, Delivery = 3 };

constexpr std::array<TChannel, 4> kChannels = {TChannel::Cadastros, TChannel::Produtos, TChannel::Pedidos,
                                               TChannel::Delivery};

constexpr int ChannelIndex(TChannel c) { return static_cast<int>(c); }

// "Cadastros", "Produtos", "Pedidos", "Delivery": the column's name.
const char* ChannelName(TChannel c);
// "cadastros", "produtos", "pedidos", "delivery": the command-line and lock-file name.
const char* ChannelKey(TChannel c);
// The column title: "Tempo Cadastros" ...
std::string ChannelTitle(TChannel c);
// The channel for a command-line name (exact, lower case), if any.
std::optional<TChannel> ChannelFromKey(const std::string& key);

}  // namespace qv
