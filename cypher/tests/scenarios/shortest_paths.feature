Feature: Shortest and weighted shortest paths

  Scenario: The same node with a lower bound of zero is a path of one node
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(a)
      """
    When executing query:
      """
      MATCH (s:A), (e:A) MATCH p = shortestPath((s)-[:T*0..3]->(e)) RETURN length(p) AS l
      """
    Then the result should be, in any order:
      | l |
      | 0 |

  Scenario: Different endpoints with an upper bound of zero have no path
    Given an empty graph
    And having executed:
      """
      CREATE (:A)-[:T]->(:B)
      """
    When executing query:
      """
      MATCH (s:A), (e:B) MATCH p = shortestPath((s)-[:T*0..0]->(e)) RETURN p
      """
    Then the result should be empty

  Scenario: The fewest relationships win
    Given an empty graph
    And having executed:
      """
      CREATE (s:S {name: 's'})-[:T]->(:M {name: 'm1'})-[:T]->(:M {name: 'm2'})-[:T]->(e:E {name: 'e'}),
             (s)-[:T]->(:M {name: 'short'})-[:T]->(e)
      """
    When executing query:
      """
      MATCH (s:S), (e:E) MATCH p = shortestPath((s)-[:T*]->(e)) RETURN [n IN nodes(p) | n.name] AS names
      """
    Then the result should be, in any order:
      | names                 |
      | ['s', 'short', 'e']   |

  Scenario: All shortest paths in a diamond
    Given an empty graph
    And having executed:
      """
      CREATE (s:S {name: 's'})-[:T]->(:M {name: 'a'})-[:T]->(e:E {name: 'e'}), (s)-[:T]->(:M {name: 'b'})-[:T]->(e)
      """
    When executing query:
      """
      MATCH (s:S), (e:E) MATCH p = allShortestPaths((s)-[:T*]->(e)) RETURN [n IN nodes(p) | n.name] AS names
      """
    Then the result should be, in any order:
      | names           |
      | ['s', 'a', 'e'] |
      | ['s', 'b', 'e'] |

  Scenario: Incoming paths list the nodes from the start
    Given an empty graph
    And having executed:
      """
      CREATE (:E {name: 'e'})-[:T]->(:M {name: 'm'})-[:T]->(:S {name: 's'})
      """
    When executing query:
      """
      MATCH (s:S), (e:E) MATCH p = shortestPath((s)<-[r:T*]-(e)) RETURN [n IN nodes(p) | n.name] AS names, size(r) AS hops
      """
    Then the result should be, in any order:
      | names           | hops |
      | ['s', 'm', 'e'] | 2    |

  Scenario: Both directions follow relationships either way
    Given an empty graph
    And having executed:
      """
      CREATE (:S {name: 's'})-[:T]->(:M {name: 'm'})<-[:T]-(:E {name: 'e'})
      """
    When executing query:
      """
      MATCH (s:S), (e:E) MATCH p = shortestPath((s)-[:T*]-(e)) RETURN [n IN nodes(p) | n.name] AS names
      """
    Then the result should be, in any order:
      | names           |
      | ['s', 'm', 'e'] |

  Scenario: Types the graph does not know give no path
    Given an empty graph
    And having executed:
      """
      CREATE (:S)-[:T]->(:E)
      """
    When executing query:
      """
      MATCH (s:S), (e:E) MATCH p = shortestPath((s)-[:NEVER*]->(e)) RETURN p
      """
    Then the result should be empty

  Scenario: A null endpoint gives no row and the other rows are still searched
    Given an empty graph
    And having executed:
      """
      CREATE (:S {name: 's'})-[:T]->(:E {name: 'e'})
      """
    When executing query:
      """
      MATCH (s:S) OPTIONAL MATCH (e:E) WITH s, e UNWIND [null, e] AS end
      MATCH p = shortestPath((s)-[:T*]->(end)) RETURN length(p) AS l
      """
    Then the result should be, in any order:
      | l |
      | 1 |

  Scenario: The weighted path of least total cost
    Given an empty graph
    And having executed:
      """
      CREATE (a:S {name: 'a'})-[:ROAD {d: 2}]->(b:M {name: 'b'})-[:ROAD {d: 1.5}]->(c:E {name: 'c'}),
             (a)-[:ROAD {d: 10}]->(c)
      """
    When executing query:
      """
      MATCH (a:S), (c:E) MATCH p = (a)-[r:ROAD *wShortest(r, n | r.d) total]->(c)
      RETURN [n IN nodes(p) | n.name] AS names, total
      """
    Then the result should be, in any order:
      | names           | total |
      | ['a', 'b', 'c'] | 3.5   |

  Scenario: The same node costs nothing
    Given an empty graph
    And having executed:
      """
      CREATE (a:S {name: 'a'})-[:ROAD {d: -1}]->(a)
      """
    When executing query:
      """
      MATCH (a:S), (b:S) MATCH p = (a)-[r:ROAD *wShortest(r, n | r.d) total]->(b) RETURN length(p) AS l, total
      """
    Then the result should be, in any order:
      | l | total |
      | 0 | 0.0   |

  Scenario: Relationships without the weight are never used
    Given an empty graph
    And having executed:
      """
      CREATE (:S)-[:ROAD]->(:E)
      """
    When executing query:
      """
      MATCH (a:S), (c:E) MATCH p = (a)-[r:ROAD *wShortest(r, n | r.d) total]->(c) RETURN total
      """
    Then the result should be empty

  Scenario: A negative weight fails the query
    Given an empty graph
    And having executed:
      """
      CREATE (:S)-[:ROAD {w: -1}]->(:E)
      """
    When executing query:
      """
      MATCH (a:S), (c:E) MATCH p = (a)-[r:ROAD *wShortest(r, n | r.w) total]->(c) RETURN total
      """
    Then a SemanticError should be raised at runtime: *

  Scenario: A weight that is not a number fails the query
    Given an empty graph
    And having executed:
      """
      CREATE (:S)-[:ROAD {w: 'far'}]->(:E)
      """
    When executing query:
      """
      MATCH (a:S), (c:E) MATCH p = (a)-[r:ROAD *wShortest(r, n | r.w) total]->(c) RETURN total
      """
    Then a TypeError should be raised at runtime: *

  Scenario: Equal costs break by node id
    Given an empty graph
    And having executed:
      """
      CREATE (a:S {name: 'a'}), (b:M {name: 'b'}), (c:M {name: 'c'}), (e:E {name: 'e'}),
             (a)-[:ROAD {d: 1}]->(c), (a)-[:ROAD {d: 1}]->(b), (b)-[:ROAD {d: 1}]->(e), (c)-[:ROAD {d: 1}]->(e)
      """
    When executing query:
      """
      MATCH (a:S), (e:E) MATCH p = (a)-[r:ROAD *wShortest(r, n | r.d) total]->(e)
      RETURN [n IN nodes(p) | n.name] AS names, total
      """
    Then the result should be, in any order:
      | names           | total |
      | ['a', 'b', 'e'] | 2.0   |
