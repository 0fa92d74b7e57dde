// Named in its README.
#pragma once
