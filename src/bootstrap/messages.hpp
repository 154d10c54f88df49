/*
 * Holds the user-visible texts as plain C strings, passed to the window as they are; Session::end
 * and refuse also copy their box text into the log.
 */
#pragma once
// The window's French texts: its status lines and its boxes.

namespace ostrelin::bootstrap {

inline constexpr const char* SEARCHING = "Recherche des mises à jour…";
inline constexpr const char* OPENING = "Ouverture du lanceur…";
inline constexpr const char* RESTORING = "Restauration de la version précédente…";
inline constexpr const char* ALREADY_OPEN = "Le lanceur est déjà ouvert.";
// Reaches the window through the worker's Failure event, whose cause goes only to the log.
inline constexpr const char* UNAVAILABLE =
    "La mise à jour sécurisée est indisponible. Vérifiez votre connexion, puis réessayez.";
inline constexpr const char* CANNOT_OPEN = "Windows n’a pas pu ouvrir le lanceur.";
inline constexpr const char* CANNOT_START =
    "Le lanceur ne peut pas démarrer. Relancez l’installateur pour le réparer.";

} // namespace ostrelin::bootstrap
