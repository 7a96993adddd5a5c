#pragma once

// Resource IDs shared by Project1.rc.in and the code.
#define IDI_PROJECT1 1
