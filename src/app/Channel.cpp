/*
 * Maps each channel to its display name, its lower-case key and its title, and maps a key back to
 * a channel. The key is the only one of these forms that can be looked up again.
 */
#include "app/Channel.h"

namespace qv {

const char* ChannelName(TChannel c) {
    switch (c) {
        case TChannel::Cadastros:
            return "Cadastros";
        case TChannel::Produtos:
            return "Produtos";
        case TChannel::Pedidos:
            return "Pedidos";
        case TChannel::Delivery:
            return "Delivery";
    }
    return "";
}

const char* ChannelKey(TChannel c) {
    switch (c) {
        case TChannel::Cadastros:
            return "cadastros";
        case TChannel::Produtos:
            return "produtos";
        case TChannel::Pedidos:
            return "pedidos";
        case TChannel::Delivery:
            return "delivery";
    }
    return "";
}

std::string ChannelTitle(TChannel c) {
    return std::string("Tempo ") + ChannelName(c);
}

// Searches the four channels in order. Any key that is not byte for byte one of the lower-case
// keys, "Pedidos" for example, gives nullopt.
std::optional<TChannel> ChannelFromKey(const std::string& key) {
    for (TChannel c : kChannels)
        if (key == ChannelKey(c)) return c;
    return std::nullopt;
}

}  // namespace qv
