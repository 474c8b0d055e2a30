// Texts of the component's version resource ("FileVersion", "FileDescription"), read once per process.
#pragma once

const char* GetModuleVersion();
const char* GetModuleDescription();
