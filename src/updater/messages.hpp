#pragma once
// The updater's own French texts: every refusal it raises and every status
// line it reports. The tools that publish releases name the same refusals.

namespace ostrelin::messages {

// A release document that verifies but breaks a rule of the format.
inline constexpr const char* INVALID_HEAD = "Version de mise à jour invalide";
inline constexpr const char* INVALID_LIST = "Liste de fichiers invalide";
inline constexpr const char* INVALID_PATH = "Chemin de mise à jour invalide";
inline constexpr const char* INVALID_NAME = "Nom de fichier Windows invalide";
inline constexpr const char* INVALID_FILE = "Fichier de mise à jour invalide";
inline constexpr const char* NO_CLIENT = "Lanceur absent de la mise à jour";

// The policy's refusals of an offered release.
inline constexpr const char* ROLLBACK = "Version plus ancienne refusée";
inline constexpr const char* CHANGED = "Version publiée modifiée sans nouveau numéro";

// The archive's transfer.
inline constexpr const char* RESUMPTION_REFUSED = "Reprise de téléchargement refusée";
inline constexpr const char* OVERSIZED = "Téléchargement trop volumineux";
inline constexpr const char* INCOMPLETE = "La mise à jour est incomplète ou altérée";

// The archive's content against its list.
inline constexpr const char* UNEXPECTED_CONTENT = "Contenu de mise à jour inattendu";
inline constexpr const char* MEMBER_REFUSED = "Fichier de mise à jour refusé";
inline constexpr const char* MEMBER_ALTERED = "Fichier de mise à jour altéré";

// Status lines.
inline constexpr const char* DOWNLOADING = "Mise à jour du lanceur…";
inline constexpr const char* FALLING_BACK =
    "Serveur de mise à jour indisponible. Ouverture de la version installée.";

} // namespace ostrelin::messages
