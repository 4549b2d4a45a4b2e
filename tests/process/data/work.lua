-- A small workload that allocates, resizes and frees a great deal through
-- the Lua allocator; its output does not depend on addresses or hashing.
local words = {}
for i = 1, 3000 do
  words[i] = string.format("%05d-%s", (i * 7919) % 10007, string.rep(string.char(97 + i % 26), i % 40))
end
table.sort(words)
print(#words, words[1], words[#words])

local parts = {}
for i = 1, #words, 97 do parts[#parts + 1] = words[i]:sub(1, 8) end
print(table.concat(parts, ","))

local function counter()
  local n = 0
  return function() n = n + 1; return n end
end
local c = counter()
for _ = 1, 1000 do c() end
print("closure", c())

local co = coroutine.wrap(function(a)
  for i = 1, 5 do a = coroutine.yield(a * i) end
  return "end"
end)
local acc = {}
local v = co(2)
for i = 1, 5 do acc[#acc + 1] = tostring(v); v = co(i) end
print("coroutine", table.concat(acc, " "), v)

local big = {}
for i = 1, 200 do
  big[i] = {}
  for j = 1, 50 do big[i][j] = i * j end
end
local sum = 0
for i = 1, #big do for j = 1, #big[i] do sum = sum + big[i][j] end end
big = nil
collectgarbage("collect")
print("sum", sum)

local s = ""
for i = 1, 400 do s = s .. tostring(i % 10) end
print("string", #s, s:sub(1, 20), select(2, s:gsub("7", "")))
