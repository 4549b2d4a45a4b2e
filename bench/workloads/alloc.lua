-- Allocation-heavy Lua: tables, closures and strings of many sizes, with a
-- live set that is rebuilt piece by piece.
local rounds = tonumber(arg and arg[1]) or 200000
local live, nlive = {}, 4096
local seed = 12345
local function rnd(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n
end

local acc = 0
for i = 1, rounds do
  local k = rnd(nlive) + 1
  local kind = i % 4
  if kind == 0 then
    live[k] = { i, i * 2, tostring(i), x = i, y = { i } }
  elseif kind == 1 then
    live[k] = string.rep("x", rnd(200) + 1) .. i
  elseif kind == 2 then
    local t = {}
    for j = 1, rnd(16) + 1 do t[j] = j * i end
    live[k] = t
  else
    local base = i
    live[k] = function() return base + 1 end
  end
  if i % 1000 == 0 then
    local parts = {}
    for j = 1, 100 do parts[j] = string.format("%d:%d", j, i) end
    acc = acc + #table.concat(parts, ",")
  end
end
print(acc, collectgarbage("count") > 0)
