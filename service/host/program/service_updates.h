// The update client in the service: UpdateHost over the service's context (folders,
// settings, engine, database, events) and the host's update hooks over the update client.
//
// Settings: GlobalSettings rows read at the start of each run, listed with their defaults
// in docs/service-host.md. Without "updateServers" updates are off: requests 3 and 54 and
// the full database update are logged as not available and send nothing.
//
// Threads: as UpdateHost and UpdateHooks; the context is reached only after it was made.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velnor/seams/service_site.h"
#include "velnor/seams/update_hooks.h"

class ServiceContext;

// The first address of a list separated by ';' or ',', without blanks or a trailing '/'.
std::u16string FirstUpdateServer(const std::u16string& list);

// The update hooks of the service; context gives the one context once it exists. An update
// that asks for the cloud's verdicts to be forgotten also runs clearHashVerdicts, and each
// signature set the engine loads is told to signaturesLoaded (either may be empty).
std::unique_ptr<UpdateHooks> MakeServiceUpdates(const ServiceSite& site,
                                                std::function<ServiceContext&()> context,
                                                std::function<void()> clearHashVerdicts = {},
                                                std::function<void()> signaturesLoaded = {});
