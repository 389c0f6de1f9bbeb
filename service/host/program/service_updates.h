// The update client in the service: UpdateHost over the service's context (folders,
// settings, engine, database, events) and the host's update hooks over the update client.
//
// Settings (GlobalSettings rows; the defaults in docs/service-host.md):
//   "updateServers"      the update server, "https://host[:port]" (the first of a list
//                        separated by ';' or ','); without one no check is made
//   "updateCaFile"       PEM file of the server's trust anchors; without it the
//                        environment variable VELNOR_CA_FILE, else the system trust store
//   "programKeyFile"     public key program packages must be signed with
//   "sevenZipLibrary"    the 7-Zip library, by absolute path
//   "archivePassword"    the password of the suite's own packages
//
// Threads: as UpdateHost and UpdateHooks; the context is reached only after it was made.
#pragma once

#include <functional>
#include <memory>

#include "velnor/seams/service_site.h"
#include "velnor/seams/update_hooks.h"

class ServiceContext;

// The update hooks of the service; context gives the one context once it exists.
std::unique_ptr<UpdateHooks> MakeServiceUpdates(const ServiceSite& site,
                                                std::function<ServiceContext&()> context);
