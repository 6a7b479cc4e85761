#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The agent's event stream read apart from its transport: cut into blocks, each block read.
namespace kelo {

// The longest run of bytes the relay keeps while it waits for a block separator; past it
// the stream counts as lost, so a peer that never ends a block cannot fill the memory.
inline constexpr std::size_t taille_max_bloc_flux = 16 * 1024 * 1024;

// Cuts one event stream into blocks: each ends at the first "\n\n" or "\r\n\r\n". One
// byte-order mark at the very start of the stream is dropped, as the event-stream format wants.
class DecoupeurFlux {
public:
    void ajouter(std::string_view morceau);
    // The next complete block, without its separator; none until one is complete.
    std::optional<std::string> suivant();
    // The bytes waiting for their separator.
    std::size_t en_attente() const { return m_tampon.size() - m_debut; }

private:
    void retirer_marque();

    std::string m_tampon;
    std::size_t m_debut = 0;   // bytes before it are already handed out
    std::size_t m_examine = 0; // no separator starts before it (past m_debut)
    bool m_tete_lue = false;   // the stream's first bytes were checked for a byte-order mark
};

// What one block of the stream says.
struct BlocFlux {
    std::optional<std::uint64_t> id; // from the last "id:" line; none when that line does not read
    std::string donnees;             // the "data:" lines joined by line feeds
    bool flux_clos = false;          // the comment "stream closed"
};

// Reads one block (invalid UTF-8 replaced); stops at the comment "stream closed".
BlocFlux lire_bloc(std::string_view octets);

}
